// Inside of DeviceSim. One loop thread owns the sockets; every member below is guarded
// by `mu`, which the loop holds at all times except while it waits in poll(). API calls
// take `mu`, change state or queue bytes on a connection, and wake the loop.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Clip.h"
#include "FrameWrapper.h"
#include "Wire.h"
#include "devsim/DeviceSim.h"

namespace devsim {

using Clock = std::chrono::steady_clock;

enum class SocketKind { kControl, kLive, kPlayback };

// One open playback on a playback connection, keyed by the agent's worker index.
struct PlaybackSession {
  int worker = 0;
  uint16_t dataId = 1024;
  Recording recording;
  const Clip* clip = nullptr;
  int64_t frameCount = 0;
  int64_t nextFrame = 0;
  FrameWrapper wrapper;
  std::vector<uint8_t> pending;
  size_t pendingPos = 0;
  uint32_t sequence = 0;
  bool awaitingAck = false;
  bool eofSent = false;
};

// Pre-record data on its way out on one control connection: the wrapped frames as
// one byte string cut into 2509 messages, one of them in flight until its 2510.
struct PreRecordSession {
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    PreRecordFrame frame;
  };
  bool active = false;
  int channel = 0;
  std::vector<uint8_t> bytes;
  std::vector<size_t> cuts;  // message ends, ascending; the last is bytes.size()
  std::vector<Span> spans;   // one per frame, in stream order
  size_t nextMessage = 0;    // index into cuts
  size_t nextSpan = 0;       // first frame not yet wholly sent
  bool awaitingAck = false;
  uint32_t sequence = 0;
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  SocketKind kind = SocketKind::kControl;
  int channel = 0;  // live connections: the channel of the socket
  MessageReader reader;
  std::vector<uint8_t> out;
  size_t outPos = 0;
  bool dead = false;
  std::map<int, PlaybackSession> sessions;
  PreRecordSession preRecord;  // control connections only
  size_t Backlog() const { return out.size() - outPos; }
};

struct Listener {
  int fd = -1;
  std::string path;
  SocketKind kind = SocketKind::kControl;
  int channel = 0;
};

struct LiveStream {
  bool active = false;
  const Clip* clip = nullptr;
  size_t nextIndex = 0;
  bool forceKey = false;
  FrameWrapper wrapper;
  std::vector<uint8_t> pending;
  size_t pendingPos = 0;
  size_t nextChunk = 0;
  uint32_t sequence = 0;
  Clock::time_point nextDue;
  LiveStats stats;
  int damagePending = 0;  // P-frames still to send after a skipped frame number
};

// An answer waiting for its (slow) moment. `effect` runs right before it is sent.
struct Scheduled {
  Clock::time_point due;
  uint64_t connId = 0;
  std::vector<uint8_t> bytes;
  std::function<void()> effect;
  std::function<void()> after;
};

struct FaultRule {
  Fault fault = Fault::kNone;
  int times = -1;
};

// What the device does for one request.
struct Answer {
  bool send = true;
  MsgHeader header;  // id, result, channel and stream of the answer
  std::vector<uint8_t> payload;
  std::function<void()> effect;  // runs when (and only if) the answer goes out, before it
  std::function<void()> after;   // runs right after the answer went out
};

struct DeviceSim::Impl {
  static constexpr int kMaxChannels = 64;
  static constexpr int kStreams = 5;
  static constexpr size_t kLiveBacklogLimit = 8u << 20;

  explicit Impl(Options o);

  // --- lifecycle (DeviceSim.cpp) ---
  bool Start(std::string* error);
  void Stop();
  void Run();
  void Wake();
  std::string PathFor(SocketKind kind, int channel) const;
  bool OpenListeners(std::string* error);
  void SyncChannelListeners();
  void CloseAll();
  void Accept(const Listener& l);
  void ReadConn(Conn& c);
  void FlushConn(Conn& c);
  void Send(Conn& c, const std::vector<uint8_t>& bytes);
  Conn* FindConn(uint64_t id);
  int NextTimeoutMs(Clock::time_point now) const;
  void RunScheduled(Clock::time_point now);
  void LogRequest(const Conn& c, const MsgHeader& h, const std::vector<uint8_t>& payload);
  size_t RandomChunk();

  // --- control socket (ControlService.cpp) ---
  void HandleControl(Conn& c, const MsgHeader& h, const std::vector<uint8_t>& payload);
  Answer Compose(const MsgHeader& h, const std::vector<uint8_t>& payload);
  void Deliver(Conn& c, const MsgHeader& request, Answer answer);
  std::vector<uint8_t> SearchFiles(const std::vector<uint8_t>& query, size_t capacity);

  // --- live sockets (LiveService.cpp) ---
  void StartLive(int channel, int stream);
  void StopLive(int channel, int stream);
  void ForceKey(int channel, int stream);
  void TickLive(Clock::time_point now);
  void EmitFrame(int channel, int stream, LiveStream& s);
  void SendLiveChunk(int channel, int stream, LiveStream& s, size_t n);
  const Clip* ClipForStream(int stream) const { return stream == 0 ? &mainClip : &subClip; }

  // --- pre-record data on the control socket (PreRecordService.cpp) ---
  /// Channel named by a pre-record start record, or -1 when it names none of the device's.
  int PreRecordChannel(const std::vector<uint8_t>& record) const;
  void StartPreRecord(Conn& c, int channel);
  void SendPreRecordMessage(Conn& c);
  void PreRecordAck(Conn& c, const MsgHeader& h);

  // --- playback socket (PlaybackService.cpp) ---
  void HandlePlayback(Conn& c, const MsgHeader& h, const std::vector<uint8_t>& payload);
  void Pump(Conn& c, PlaybackSession& s);
  int FindRecording(const std::vector<uint8_t>& record) const;
  int64_t AlignedFrame(const PlaybackSession& s, const DateTime& at) const;

  Options opts;
  bool ownsDir = false;  // Start made opts.dir and Stop removes it
  Clip mainClip;
  Clip subClip;

  mutable std::mutex mu;
  std::condition_variable cv;  // request log and live counters changed
  std::thread thread;
  bool running = false;
  bool stopping = false;
  int wakeFd = -1;
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Conn>> conns;
  uint64_t nextConnId = 1;
  std::vector<Scheduled> scheduled;
  LiveStream live[kMaxChannels][kStreams];
  bool dropPending = false;
  bool restartPending = false;
  bool listenersDown = false;
  Clock::time_point reopenAt;
  bool listenersDirty = false;

  // Device state.
  Identity identity;
  FrameFormat format;
  std::vector<uint8_t> channelKinds;
  std::vector<int32_t> digitalState;
  std::vector<std::vector<uint8_t>> encoders;
  std::vector<Recording> recordingList;

  // Faults.
  std::map<uint16_t, FaultRule> faults;
  int16_t errorResult = -1;
  std::chrono::milliseconds slowDelay{2000};
  std::chrono::milliseconds answerDelay{0};

  // Log and counters.
  std::vector<Request> log;
  FILE* logFile = nullptr;
  Clock::time_point startedAt;
  PlaybackStats playback;
  PreRecordStats preRecord;
  std::vector<PreRecordFrame> preRecordFrames;
  std::mt19937 rng;
};

}  // namespace devsim
