// Stand-in for the camera's main application: serves the LocalSDK control, live and
// playback sockets in a directory, so the agent and its tests have a device to talk to.
//
// Threading: one event-loop thread (started by Start) owns every socket. All public
// methods are safe to call from any thread; they take the simulator's lock and, where
// the loop has to act (faults that send, restarts, notifications), post work and wake it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

/// How media frames are wrapped on the live and playback sockets.
enum class FrameFormat { kStartCode, kTqav };

/// Device-information record layout answered to request 1001.
enum class InfoLayout { k172, k140 };

/// A calendar time as the device writes it (no time zone: the device's local time).
struct DateTime {
  int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

/// Who the device says it is. Text fields are cut to their record field sizes.
struct Identity {
  std::string devId = "DEVSIM0000000001";  // 17 characters fill the field without a terminator
  int channelCount = 4;                    // byte 70: video channels (1..64)
  int playbackCount = 4;                   // byte 73: playback channels
  int alarmInCount = 1;                    // byte 74
  int alarmOutCount = 1;                   // byte 75
  int generation = 1;                      // 1, or 2 (maxchnum 64)
  int maxChannelsGen1 = 32;                // maxchnum reported by a generation-1 device
  InfoLayout layout = InfoLayout::k172;
  std::string deviceName = "IPC-DEVSIM";      // text at 6
  std::string softwareVersion = "V4.02.R11";  // text at 38
  std::string serialText = "SIMULATED";       // text at 77
  uint8_t ip[4] = {127, 0, 0, 1};             // bytes 64..67 of the network settings
  std::string adminPassword = "admin123";
};

/// One recorded file of a channel. Frames are the clip looped from its first frame,
/// 25 per second of the recording's length.
struct Recording {
  int channel = 0;
  DateTime start;
  DateTime end;
  int clip = 1;  // 0 = main-stream clip, 1 = sub-stream clip
};

/// Start-up options. Everything but `dir` has a usable default.
struct Options {
  std::string dir;  // where the sockets and the snapshot file live
  Identity identity;
  FrameFormat format = FrameFormat::kStartCode;
  std::string mainClip;           // stream 0; default tests/data/clip_1920x1080.h264
  std::string subClip;            // streams 1..4; default tests/data/clip_640x360.h264
  std::string requestLogPath;     // JSON lines; empty = no file
  bool printRequests = false;     // one line per request on stdout
  int paceFps = 25;               // live frames sent per second (tests may speed this up)
  size_t minChunk = 1;            // live and playback data messages carry a random
  size_t maxChunk = 8192;         //   number of bytes in [minChunk, maxChunk]
  bool chunksCrossFrames = true;  // false: every live frame is flushed at its tick
  uint32_t seed = 1;              // random chunk sizes and garbage bytes
  bool defaultRecordings = true;  // fill recordings per channel at start
  // Pre-record data: after answering a pre-record start (2507, first word of the record
  // the channel) with result 0, the device sends this many frames of the main-stream
  // clip, from its first picture (an IDR) on, as 2509 messages on that control
  // connection. The first message ends in the middle of the second frame, the others
  // carry random sizes as above; each waits for its 2510 before the next goes out.
  int preRecordFrames = 50;
  // Called on the loop thread, with the simulator's lock held, once a live frame's
  // last byte has been handed to the channel's connections (the access unit is the
  // clip picture inside the device frame). lastWriteNs: CLOCK_MONOTONIC just before
  // the write that carried that byte. With chunksCrossFrames a frame whose tail waits
  // for the next one is not reported. Benchmarks take their send times here.
  std::function<void(int channel, int stream, const uint8_t* accessUnit, size_t size, bool key,
                     int64_t lastWriteNs)>
      onLiveFrameSent;
};

/// One message the agent sent to the device (on any socket).
struct Request {
  uint64_t index = 0;  // arrival order, from 0
  std::string socket;  // "control", "playback" or "live<channel>"
  uint16_t id = 0;
  uint8_t channel = 0;
  uint8_t stream = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

/// What to do with requests of one id.
enum class Fault {
  kNone,
  kNoAnswer,         // swallow the request
  kExtraByte,        // answer with one payload byte more than usual
  kCorruptHeader,    // answer with a header whose first byte is 0x7F
  kGarbage,          // send 64 garbage bytes (first byte not 0xFF) before the answer
  kErrorResult,      // answer with the error result (SetErrorResult) and no payload
  kSlow,             // answer after the slow delay (SetSlowDelay)
  kOtherGeneration,  // a record that differs between the protocol generations comes in
                     // the other generation's size (a device that mixes up its layout)
};

/// Per (channel, stream) live counters. `frames` counts frames produced by the device's
/// encoder loop; `bytes` and `messages` what reached at least one channel connection.
struct LiveStats {
  bool active = false;
  uint64_t messages = 0;  // 1014 messages sent
  uint64_t bytes = 0;     // payload bytes sent
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t droppedBytes = 0;  // not sent: no connection or a connection too far behind
  uint64_t forcedKeyFrames = 0;
};

/// Playback socket counters (all connections together).
struct PlaybackStats {
  uint64_t opens = 0, closes = 0, seeks = 0, downloads = 0;
  uint64_t dataMessages = 0, acks = 0, endOfFiles = 0;
  uint64_t bytes = 0;
};

/// Pre-record counters (all control connections together).
struct PreRecordStats {
  uint64_t starts = 0;     // pre-record starts answered with result 0
  uint64_t messages = 0;   // 2509 messages sent
  uint64_t bytes = 0;      // their payload bytes
  uint64_t frames = 0;     // frames whose last byte was sent
  uint64_t acks = 0;       // 2510 carrying the channel of the 2509 waiting for it
  uint64_t strayAcks = 0;  // 2510 with another channel, or with no 2509 waiting
  uint64_t finished = 0;   // pre-records whose last message was acknowledged
};

/// One frame of pre-record data, listed once its last byte was sent.
struct PreRecordFrame {
  int channel = 0;
  bool key = false;
  size_t payloadSize = 0;  // the clip picture inside the device frame
  size_t frameSize = 0;    // the whole device frame: header, extension, payload, trailer
  int messages = 0;        // 2509 messages that carried its bytes
};

class DeviceSim {
 public:
  explicit DeviceSim(Options options);
  ~DeviceSim();  // Stop()
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  /// Loads the clips, creates the sockets and starts the loop thread. False with a
  /// reason in `error` when a clip cannot be read or a socket cannot be created.
  bool Start(std::string* error = nullptr);
  /// Joins the loop thread, closes every connection and removes the socket files.
  void Stop();
  bool running() const;
  std::string dir() const;

  std::string ControlPath() const;             // <dir>/.localsdk
  std::string ChannelPath(int channel) const;  // <dir>/.localsdk<ch+1>, channel 9: .localsdkten
  std::string PlaybackPath() const;            // <dir>/.localsdkplayback
  std::string SnapshotPath() const;            // <dir>/tmp.jpg

  // --- device configuration (takes effect for the next answer or frame) ---
  void SetIdentity(const Identity& identity);  // channel sockets follow channelCount
  Identity identity() const;
  void SetLayout(InfoLayout layout);
  void SetGeneration(int generation);
  void SetFrameFormat(FrameFormat format);
  /// Kind byte per channel in the channel-information answer (2 = digital); default 0.
  void SetChannelKind(int channel, uint8_t kind);
  /// Word 0 of the digital-channel state answer (1066) of a channel; default 4.
  void SetDigitalChannelState(int channel, int32_t state);
  void SetRecordings(std::vector<Recording> recordings);
  std::vector<Recording> recordings() const;
  /// The 68-byte encoder record the device holds for a channel (what 1056 last set).
  std::vector<uint8_t> VideoEncoder(int channel) const;

  // --- request log ---
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsWithId(uint16_t id) const;
  size_t CountRequests(uint16_t id) const;
  void ClearRequests();
  /// Waits until at least `count` requests with `id` have been logged (counted over the
  /// whole log, so clear it first to wait for new ones). Gives the latest in `out`.
  bool WaitForRequest(uint16_t id, std::chrono::milliseconds timeout, Request* out = nullptr,
                      size_t count = 1);

  // --- faults ---
  /// Applies `fault` to the next `times` requests with `id` (-1: until cleared).
  void SetFault(uint16_t id, Fault fault, int times = -1);
  void ClearFaults();                                    // every per-id fault and the answer delay
  void SetErrorResult(int16_t result);                   // for Fault::kErrorResult (default -1)
  void SetSlowDelay(std::chrono::milliseconds delay);    // for Fault::kSlow (default 2 s)
  void SetAnswerDelay(std::chrono::milliseconds delay);  // every answer (default 0)
  /// Sends `bytes` garbage bytes now on every control connection (channel < 0) or on
  /// the connections of one channel socket.
  void SendGarbage(int channel, size_t bytes);
  /// Sends a live message with a corrupt header (first byte 0x7F) on a channel socket.
  void SendCorruptLiveHeader(int channel);
  /// The next `count` P-frames of (channel, stream) follow a skipped frame sequence
  /// number, as if a frame had been lost inside the device: a reader cannot decode
  /// them. Applies when the stream runs (it may be set before it starts).
  void DamageLiveFrames(int channel, int stream, int count = 1);
  /// Device restart: closes every connection and listener and removes the socket
  /// files; re-creates them after `downtime`. Live streams stop; playbacks end.
  void Restart(std::chrono::milliseconds downtime);
  /// Closes the accepted connections only; the listeners stay.
  void DropConnections();

  /// Sends an unasked message (notification or query) on every control connection.
  void Notify(uint16_t id, uint8_t channel, std::vector<uint8_t> payload, int16_t result = 0);

  // --- counters ---
  LiveStats Live(int channel, int stream) const;
  bool WaitForLiveFrames(int channel, int stream, uint64_t frames, std::chrono::milliseconds timeout);
  PlaybackStats Playback() const;
  size_t ConnectionCount() const;  // accepted connections currently open
  PreRecordStats PreRecord() const;
  /// Every pre-record frame sent so far, in sending order.
  std::vector<PreRecordFrame> PreRecordFrames() const;
  /// Waits until `finished` pre-records in all have had their last 2509 acknowledged.
  bool WaitForPreRecord(uint64_t finished, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Cuts an Annex-B H.264 stream into access units (one picture each, parameter sets and
/// SEI kept with the picture that follows). Concatenating the result gives the input.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& annexB);
/// True when the access unit holds an IDR slice.
bool IsIdrAccessUnit(const std::vector<uint8_t>& accessUnit);

}  // namespace devsim
