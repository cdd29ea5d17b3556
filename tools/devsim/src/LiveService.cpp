// Live media: each started (channel, stream) plays its clip in a loop at the pace rate,
// wraps every picture in the device frame format and cuts the byte stream into 1014
// messages of random sizes that ignore frame boundaries.
#include <time.h>

#include "DeviceSimImpl.h"
#include "TimeMath.h"

namespace devsim {
namespace {

bool InRange(int channel, int stream) {
  return channel >= 0 && channel < DeviceSim::Impl::kMaxChannels && stream >= 0 &&
         stream < DeviceSim::Impl::kStreams;
}

constexpr uint16_t kLiveData = 1014;
// A loop that woke late sends at most this many frames at once, then drops the lag.
constexpr int kMaxCatchUpFrames = 5;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

void DeviceSim::Impl::StartLive(int channel, int stream) {
  if (!InRange(channel, stream)) return;
  LiveStream& s = live[channel][stream];
  if (s.active) return;  // a second start keeps the running stream
  s.active = true;
  s.clip = ClipForStream(stream);
  s.nextIndex = 0;
  s.forceKey = false;
  s.wrapper.Reset();
  s.pending.clear();
  s.pendingPos = 0;
  s.nextChunk = 0;
  s.nextDue = Clock::now();
  s.stats.active = true;
  cv.notify_all();
}

void DeviceSim::Impl::StopLive(int channel, int stream) {
  if (!InRange(channel, stream)) return;
  LiveStream& s = live[channel][stream];
  s.active = false;
  s.pending.clear();
  s.pendingPos = 0;
  s.stats.active = false;
  cv.notify_all();
}

void DeviceSim::Impl::ForceKey(int channel, int stream) {
  if (!InRange(channel, stream)) return;
  LiveStream& s = live[channel][stream];
  ++s.stats.forcedKeyFrames;
  if (s.active) s.forceKey = true;
}

void DeviceSim::Impl::TickLive(Clock::time_point now) {
  const auto period = std::chrono::nanoseconds(1000000000LL / opts.paceFps);
  for (int ch = 0; ch < kMaxChannels; ++ch) {
    for (int st = 0; st < kStreams; ++st) {
      LiveStream& s = live[ch][st];
      for (int n = 0; s.active && now >= s.nextDue && n < kMaxCatchUpFrames; ++n) {
        EmitFrame(ch, st, s);
        s.nextDue += period;
      }
      if (s.active && now >= s.nextDue) s.nextDue = now + period;
    }
  }
}

void DeviceSim::Impl::EmitFrame(int channel, int stream, LiveStream& s) {
  const Clip& clip = *s.clip;
  if (s.forceKey) {
    s.nextIndex = clip.NextIdr(s.nextIndex);
    s.forceKey = false;
  }
  const size_t idx = s.nextIndex % clip.frames.size();
  FrameMeta meta;
  meta.key = clip.idr[idx];
  meta.fps = clip.fps;
  meta.width = clip.width;
  meta.height = clip.height;
  meta.time = LocalNow();
  if (s.pendingPos > 0) {
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.pendingPos));
    s.pendingPos = 0;
  }
  const std::vector<uint8_t>& au = clip.frames[idx];
  // Not right behind a frame numbered 0: readers take a 0 for "no number yet"
  // (and start-code numbers are 8 bits wide), so the gap would go unseen.
  if (s.damagePending > 0 && !meta.key && (s.wrapper.nextSequence() & 0xFF) >= 2) {
    s.wrapper.SkipSequence();
    --s.damagePending;
  }
  s.wrapper.Wrap(format, au.data(), au.size(), meta, &s.pending);
  s.nextIndex = (idx + 1) % clip.frames.size();
  ++s.stats.frames;
  if (meta.key) ++s.stats.keyFrames;

  int64_t lastWriteNs = 0;
  for (;;) {
    const size_t remaining = s.pending.size() - s.pendingPos;
    if (remaining == 0) break;
    if (s.nextChunk == 0) s.nextChunk = RandomChunk();
    size_t n = s.nextChunk;
    if (remaining < n) {
      if (opts.chunksCrossFrames) break;  // the rest goes out with the next frame
      n = remaining;
    }
    if (n == remaining && opts.onLiveFrameSent) lastWriteNs = MonotonicNs();
    SendLiveChunk(channel, stream, s, n);
    s.nextChunk = 0;
  }
  if (opts.onLiveFrameSent && s.pendingPos == s.pending.size())
    opts.onLiveFrameSent(channel, stream, au.data(), au.size(), meta.key, lastWriteNs);
  cv.notify_all();
}

void DeviceSim::Impl::SendLiveChunk(int channel, int stream, LiveStream& s, size_t n) {
  MsgHeader h;
  h.id = kLiveData;
  h.channel = static_cast<uint8_t>(channel);
  h.stream = static_cast<uint8_t>(stream);
  h.sequence = s.sequence++;
  const std::vector<uint8_t> msg = EncodeMessage(h, s.pending.data() + s.pendingPos, n);
  s.pendingPos += n;
  bool delivered = false;
  for (auto& c : conns) {
    if (c->dead || c->kind != SocketKind::kLive || c->channel != channel) continue;
    if (c->Backlog() > kLiveBacklogLimit) continue;  // this reader is too far behind
    Send(*c, msg);
    delivered = true;
  }
  if (delivered) {
    ++s.stats.messages;
    s.stats.bytes += n;
  } else {
    s.stats.droppedBytes += n;
  }
}

}  // namespace devsim
