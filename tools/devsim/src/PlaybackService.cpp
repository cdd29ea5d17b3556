// The playback socket: opens recordings for the agent's workers and sends each file as
// data messages, one at a time, each waiting for its acknowledgement, then the end mark.
#include <algorithm>
#include <cstring>

#include "DeviceRecords.h"
#include "DeviceSimImpl.h"
#include "TimeMath.h"

namespace devsim {
namespace {

// kDeviceError is the result in refused answers; recordings always play at 25 frames per second,
// whatever the clip's own rate; workers are numbered 0 to 63.
constexpr int16_t kDeviceError = -1;
constexpr int kRecordFps = 25;
constexpr int kMaxWorkers = 64;

}  // namespace

// A name match wins: up to 128 bytes from offset 8, cut at the first NUL. Otherwise the 32-bit
// value at offset 4 is read as a 1-based index into recordingList. Returns -1 when neither
// matches. Callers check the size against kFileRecordLen before calling.
int DeviceSim::Impl::FindRecording(const std::vector<uint8_t>& record) const {
  const char* text = reinterpret_cast<const char*>(&record[8]);
  const std::string name(text, strnlen(text, 128));
  for (size_t i = 0; i < recordingList.size(); ++i)
    if (RecordingName(recordingList[i]) == name) return static_cast<int>(i);
  const uint32_t ref = GetU32(&record[4]);
  if (ref >= 1 && ref <= recordingList.size()) return static_cast<int>(ref - 1);
  return -1;
}

// Seconds from the recording start times 25, clamped to the file's frames, then moved back to the
// clip's key frame. For example, 10 s in gives k = 250; with a 100-frame clip, j = 50, and if the
// IDR at or before 50 is 48, the result is 248.
int64_t DeviceSim::Impl::AlignedFrame(const PlaybackSession& s, const DateTime& at) const {
  int64_t k = (ToSeconds(at) - ToSeconds(s.recording.start)) * kRecordFps;
  k = std::max<int64_t>(0, std::min(k, s.frameCount - 1));
  // Playing starts at a key frame: go back to the IDR of the clip position.
  const size_t n = s.clip->frames.size();
  const size_t j = static_cast<size_t>(k) % n;
  return k - static_cast<int64_t>(j - s.clip->IdrAtOrBefore(j));
}

// One message per call. Frames are wrapped until pending holds at least a random target size;
// frames past the clip's end repeat it. When no bytes remain, an empty message with stream 1 marks
// the end of the file. Either case then waits for the acknowledgement.
void DeviceSim::Impl::Pump(Conn& c, PlaybackSession& s) {
  if (s.awaitingAck || s.eofSent || c.dead) return;
  const size_t target = RandomChunk();
  if (s.pendingPos > 0) {
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.pendingPos));
    s.pendingPos = 0;
  }
  const Clip& clip = *s.clip;
  while (s.pending.size() < target && s.nextFrame < s.frameCount) {
    const size_t idx = static_cast<size_t>(s.nextFrame) % clip.frames.size();
    FrameMeta meta;
    meta.key = clip.idr[idx];
    meta.fps = kRecordFps;
    meta.width = clip.width;
    meta.height = clip.height;
    // Times count in whole seconds, so frame 60 is stamped start + 2 s.
    meta.time = FromSeconds(ToSeconds(s.recording.start) + s.nextFrame / kRecordFps);
    s.wrapper.Wrap(format, clip.frames[idx].data(), clip.frames[idx].size(), meta, &s.pending);
    ++s.nextFrame;
  }
  MsgHeader h;
  h.id = s.dataId;
  h.channel = static_cast<uint8_t>(s.worker);
  h.sequence = s.sequence++;
  const size_t n = std::min(target, s.pending.size());
  if (n > 0) {
    Send(c, EncodeMessage(h, s.pending.data(), n));
    // The sent bytes stay in pending until the next call erases them.
    s.pendingPos = n;
    ++playback.dataMessages;
    playback.bytes += n;
  } else {
    h.stream = 1;  // end of file
    Send(c, EncodeMessage(h, nullptr, 0));
    s.eofSent = true;
    ++playback.endOfFiles;
  }
  s.awaitingAck = true;
  cv.notify_all();
}

// A session's acknowledgement id is its dataId + 1 (1025, 1026 or 2553); any other acknowledgement
// is ignored. The acknowledgement for the end mark, or one carrying stream 1, closes the session;
// otherwise the next message goes out.
void DeviceSim::Impl::HandlePlayback(Conn& c, const MsgHeader& h, const std::vector<uint8_t>& p) {
  if (h.id == 1025 || h.id == 1026 || h.id == 2553) {
    auto it = c.sessions.find(h.channel);
    if (it == c.sessions.end() || !it->second.awaitingAck || it->second.dataId + 1 != h.id) return;
    ++playback.acks;
    PlaybackSession& s = it->second;
    s.awaitingAck = false;
    if (s.eofSent || h.stream == 1) {
      c.sessions.erase(it);
      cv.notify_all();
      return;
    }
    Pump(c, s);
    return;
  }

  LogRequest(c, h, p);
  Answer a;
  a.header.id = static_cast<uint16_t>(h.id + 1);
  a.header.channel = h.channel;
  a.header.stream = h.stream;
  const uint64_t connId = c.id;
  // The session is installed only when the answer goes out, and its first data message follows the
  // answer. The lambdas capture the connection id rather than the Conn itself and look it up
  // again, since the connection may be gone by then.
  auto open = [&](int worker, int recIndex, const DateTime& from, uint16_t dataId) {
    PlaybackSession s;
    s.worker = worker;
    s.dataId = dataId;
    s.recording = recordingList[static_cast<size_t>(recIndex)];
    s.clip = ClipForStream(s.recording.clip == 0 ? 0 : 1);
    // Even a recording shorter than a second gets 25 frames; a 60 s recording gets 1500.
    s.frameCount =
        std::max<int64_t>(1, ToSeconds(s.recording.end) - ToSeconds(s.recording.start)) * kRecordFps;
    s.nextFrame = AlignedFrame(s, from);
    a.effect = [this, connId, s] {
      Conn* cc = FindConn(connId);
      if (!cc) return;
      cc->sessions[s.worker] = s;  // replaces whatever the worker had open
    };
    a.after = [this, connId, worker] {
      Conn* cc = FindConn(connId);
      if (!cc) return;
      auto it = cc->sessions.find(worker);
      if (it != cc->sessions.end()) Pump(*cc, it->second);
    };
  };

  switch (h.id) {
    case 1022:
    case 1030: {
      const int worker = p.size() >= kFileRecordLen ? static_cast<int>(GetU32(p.data())) : -1;
      const int rec = p.size() >= kFileRecordLen ? FindRecording(p) : -1;
      if (worker < 0 || worker >= kMaxWorkers || rec < 0) {
        a.header.result = kDeviceError;
        break;
      }
      ++playback.opens;
      // A 1022 open sends data as 1024 and a 1030 open as 1025; either starts at the time at
      // offset 136.
      open(worker, rec, GetTimeBlock(&p[136]), h.id == 1022 ? 1024 : 1025);
      break;
    }
    case 2550: {
      // The agent names its worker as index + 1 in the header channel of a download.
      const int worker = h.channel > 0 ? h.channel - 1 : 0;
      int rec = -1;
      DateTime from;
      // The query holds the channel at offset 0, from at 8 and to at 40. The first recording of
      // that channel that ends after from and starts before to is chosen.
      if (p.size() >= kSearchQueryLen) {
        const int channel = static_cast<int>(GetU32(p.data()));
        from = GetTimeBlock(&p[8]);
        const int64_t lo = ToSeconds(from), hi = ToSeconds(GetTimeBlock(&p[40]));
        for (size_t i = 0; i < recordingList.size() && rec < 0; ++i) {
          const Recording& r = recordingList[i];
          if (r.channel == channel && ToSeconds(r.end) > lo && ToSeconds(r.start) < hi)
            rec = static_cast<int>(i);
        }
      }
      if (rec < 0) {
        a.header.result = kDeviceError;
        break;
      }
      ++playback.downloads;
      open(worker, rec, from, 2552);
      break;
    }
    case 1032:
      ++playback.closes;
      // Counted even when the worker has nothing open; the erase then does nothing.
      a.effect = [this, connId, worker = static_cast<int>(h.channel)] {
        Conn* cc = FindConn(connId);
        if (cc) cc->sessions.erase(worker);
        cv.notify_all();
      };
      break;
    case 1036: {
      const int worker = p.size() >= kFileRecordLen ? static_cast<int>(GetU32(p.data())) : -1;
      auto it = c.sessions.find(worker);
      if (it == c.sessions.end() || it->second.eofSent) {
        a.header.result = kDeviceError;
        break;
      }
      ++playback.seeks;
      const DateTime at = GetTimeBlock(&p[136]);
      a.effect = [this, connId, worker, at] {
        Conn* cc = FindConn(connId);
        if (!cc) return;
        auto found = cc->sessions.find(worker);
        // Only nextFrame moves; bytes already wrapped into pending still go out before the new
        // position.
        if (found != cc->sessions.end()) found->second.nextFrame = AlignedFrame(found->second, at);
      };
      break;
    }
    default:
      break;  // other playback ids only need their acknowledgement
  }
  // Refused requests leave effect and after unset, so a failed open or seek changes no session.
  Deliver(c, h, std::move(a));
}

}  // namespace devsim
