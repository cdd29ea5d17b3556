// What camlink-probe found: the device, one line per catalogue row, per live
// stream and per recorded-playback channel; printed as a table and as JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct DeviceFindings {
  bool reached = false;  // the handshake was answered
  std::string problem;   // why not, when not
  int infoLayout = 0;    // 172 or 140 (0: no device information)
  int generation = 0;    // 1 or 2
  int videoChannels = 0;
  int playbackChannels = 0;
  int alarmIn = 0;
  int alarmOut = 0;
  std::string deviceId;
};

struct RowFindings {
  std::string name;
  uint16_t request = 0;
  uint16_t expectedId = 0;
  bool answered = false;  // an answer with the expected id came
  uint16_t answerId = 0;  // the expected id, or another one that came instead
  long answerSize = -1;   // payload bytes of that answer; -1 none
  std::string expectedSize;
  int deviceResult = 0;  // the answer header's result
  int clientResult = 0;  // what the LocalSDK client returned
  double ms = -1;        // request to answer; -1 none
  bool ok = false;
  std::string verdict;  // "ok" or what is wrong
};

struct StreamFindings {
  int channel = 0;
  int stream = 0;
  int startResult = 0;
  std::string format;  // "start code", "TQAV" or "unknown"
  int width = 0;
  int height = 0;
  int declaredFps = 0;  // from the frame headers
  double measuredFps = 0;
  double keyInterval = 0;  // frames from one key frame to the next (mean)
  double kbps = 0;
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t sequenceGaps = 0;
  uint64_t damaged = 0;
  uint64_t largest = 0;   // bytes of the largest frame
  uint64_t tooLarge = 0;  // frames a transfer connection cannot carry
  bool ok = false;
  std::string verdict;
};

struct PlaybackFindings {
  int channel = 0;
  int searchResult = 0;
  int filesToday = 0;
  int filesYesterday = 0;
  std::string file;  // the file opened
  int openResult = 0;
  std::string format;
  uint64_t messages = 0;
  uint64_t frames = 0;
  uint64_t damaged = 0;
  bool endOfFile = false;  // the end mark came (and was acknowledged)
  bool dataAfterEnd = false;
  double ackMeanMs = 0;  // acknowledgement sent to the next data message
  double ackMaxMs = 0;
  int closeResult = 0;
  bool ok = false;
  std::string verdict;
};

struct ProbeReport {
  DeviceFindings device;
  std::vector<RowFindings> rows;
  std::vector<StreamFindings> streams;
  std::vector<PlaybackFindings> playbacks;

  // 0 everything conforms, 1 something does not, 2 device not reachable.
  int ExitCode() const;
};

void PrintReport(const ProbeReport& report, FILE* out);
bool WriteReportJson(const ProbeReport& report, const std::string& path);
std::string ReportJson(const ProbeReport& report);
