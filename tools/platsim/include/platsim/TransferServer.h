// Transfer server: takes camera registrations (SxtId = camera id) and
// playback registrations (SxtId = "bak" + id), plays the viewer on each and
// checks every media packet the agent relays.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platsim/MessageLog.h"
#include "platsim/SimLoop.h"
#include "platsim/StreamStats.h"

namespace platsim {

struct Registration {
  int connId = 0;
  std::string sxtId;
  std::string pwd;
  bool playback = false;  // SxtId starts with "bak"
  int64_t atMs = 0;
};

// One live or recorded video packet as it arrived, for tests that look at the
// order of frames across connections and stream restarts.
struct FrameRecord {
  int connId = 0;
  uint32_t frameNo = 0;
  bool key = false;
  int width = 0, height = 0;
  int64_t atMs = 0;
};

class TransferServer : public IConnHandler {
 public:
  explicit TransferServer(SimLoop& loop);
  ~TransferServer() override;

  // Behaviour switches; safe from any thread.
  // Each session's video payload goes to <dir>/<sxtId>.h264 (set before it registers).
  void SetOutputDir(const std::string& dir);
  void SetEchoHeartbeat(bool echo);  // answer each type 0 with a type 0 (default on)
  void SetSilent(bool silent);       // record, never answer
  // Called on the loop thread, with the loop's mutex held, for every media
  // packet of a registered session as soon as it has been read (payload starts
  // at the type byte). Benchmarks take their arrival times here.
  using MediaHook = std::function<void(const std::string& sxtId, const uint8_t* payload, size_t len)>;
  void SetMediaHook(MediaHook hook);
  // Keeps the last `limit` video packets of every session (FrameLog); 0, the
  // default, keeps none.
  void SetFrameLog(size_t limit);

  // Viewer commands to a live camera session (by camera id). Each is sent on
  // the session's newest connection; false when it has none.
  bool StartStream(const std::string& id);                                   // type 2
  bool StopStream(const std::string& id);                                    // type 3
  bool Ptz(const std::string& id, const std::string& command);               // type 9, PTZCommand
  bool SetQuality(const std::string& id, const std::string& level);          // type 16, ViedoQP
  bool QueryCapability(const std::string& id);                               // type 17
  bool SetTime(const std::string& id, const std::string& time);              // type 18, Time
  bool RequestPlayback(const std::string& id, const std::string& cameraId);  // type 21

  // Viewer commands to a playback session (by its "bak" id).
  bool PlaybackStart(const std::string& id);  // type 2
  bool PlaybackStop(const std::string& id);   // type 3
  bool QueryRecords(const std::string& id, const std::string& startTime, const std::string& stopTime);  // 4
  bool SpeedUp(const std::string& id);                           // type 5
  bool SlowDown(const std::string& id);                          // type 6
  bool Seek(const std::string& id, const std::string& posTime);  // type 7
  bool Pause(const std::string& id);                             // type 8, type "0"
  bool Resume(const std::string& id);                            // type 8, type "1"

  bool SendCommand(const std::string& id, const Message& msg);
  bool SendText(const std::string& id, const std::string& text);
  bool SendRaw(const std::string& id, const std::string& bytes);

  // Faults.
  // Stop (or resume) reading the session's connections: a viewer that stalls.
  void SetStalled(const std::string& id, bool stalled);
  // Close the session's connection in the middle of the next media packet.
  bool CloseMidFrame(const std::string& id);
  bool CloseSession(const std::string& id);

  // Observations; safe from any thread.
  std::vector<Registration> Registrations() const;
  std::vector<std::string> Sessions() const;
  bool IsConnected(const std::string& id) const;
  StreamStats Stats(const std::string& id) const;
  // The session's kept video packets, oldest first (see SetFrameLog).
  std::vector<FrameRecord> FrameLog(const std::string& id) const;
  std::vector<StreamStats> AllStats() const;
  std::vector<Received> Messages() const;
  uint64_t UnregisteredPackets() const;  // packets before any registration, and bad length words
  void Flush();

  // Waits for the nth registration of id.
  bool WaitForRegistration(const std::string& id, std::chrono::milliseconds timeout, size_t nth = 1);
  // Waits for the nth registration of any playback session; its id goes to *id.
  bool WaitForPlaybackRegistration(std::chrono::milliseconds timeout, std::string* id, size_t nth = 1);
  bool WaitForFrames(const std::string& id, uint64_t frames, std::chrono::milliseconds timeout);
  bool WaitForKeyFrames(const std::string& id, uint64_t keyFrames, std::chrono::milliseconds timeout);
  bool WaitForMessage(const std::string& id, int type, std::chrono::milliseconds timeout,
                      Received* out = nullptr, size_t nth = 1);
  bool WaitFor(const ReceivedPredicate& pred, std::chrono::milliseconds timeout, Received* out = nullptr,
               size_t nth = 1);
  bool WaitForDisconnect(const std::string& id, std::chrono::milliseconds timeout);

  void OnAccept(int connId) override;
  void OnPacket(int connId, const uint8_t* payload, size_t len) override;
  void OnBadLength(int connId, uint32_t length) override;
  void OnClose(int connId) override;

 private:
  struct Session {
    std::unique_ptr<StreamChecker> checker;
    int connId = 0;  // newest connection, 0 when none
    bool stalled = false;
    std::deque<FrameRecord> frames;  // bounded by frameLogLimit_
  };

  bool Command(const std::string& id, int type, Params params);
  bool SendLocked(const std::string& id, const std::string& bytes);
  void Register(int connId, const Received& r);
  void LogFrameLocked(Session& s, int connId, const uint8_t* payload, size_t len);
  const Session* FindLocked(const std::string& id) const;

  SimLoop& loop_;
  std::string outDir_;
  bool echoHeartbeat_ = true;
  bool silent_ = false;
  MediaHook mediaHook_;
  size_t frameLogLimit_ = 0;
  std::map<int, std::string> connSession_;  // connection -> registered id ("" before registration)
  std::map<std::string, Session> sessions_;
  std::vector<Registration> registrations_;
  MessageLog log_;
  uint64_t unregistered_ = 0;
};

}  // namespace platsim
