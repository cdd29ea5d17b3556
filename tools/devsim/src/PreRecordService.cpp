// Pre-record data: after an accepted pre-record start the device sends the frames it
// kept from before the start as 2509 messages on the control connection that asked.
// Like the playback socket it keeps one message in flight: the next goes out when the
// agent's 2510 for the channel arrives.
#include <algorithm>
#include <cstdio>

#include "DeviceSimImpl.h"
#include "TimeMath.h"

namespace devsim {
namespace {

constexpr uint16_t kPreRecordData = 2509;
constexpr size_t kStartRecordLen = 8;

}  // namespace

int DeviceSim::Impl::PreRecordChannel(const std::vector<uint8_t>& record) const {
  if (record.size() < kStartRecordLen) return -1;
  const uint32_t channel = GetU32(record.data());
  const int channels = std::max(0, std::min(identity.channelCount, static_cast<int>(kMaxChannels)));
  return channel < static_cast<uint32_t>(channels) ? static_cast<int>(channel) : -1;
}

void DeviceSim::Impl::StartPreRecord(Conn& c, int channel) {
  PreRecordSession& s = c.preRecord;
  s = PreRecordSession();  // a new start replaces whatever this connection was sending
  s.active = true;
  s.channel = channel;
  ++preRecord.starts;

  const Clip& clip = mainClip;
  const size_t count = clip.frames.empty() ? 0 : static_cast<size_t>(std::max(opts.preRecordFrames, 0));
  const int fps = clip.fps > 0 ? clip.fps : 25;
  // The frames end now: the device kept them from before the start.
  const int64_t first = ToSeconds(LocalNow()) - static_cast<int64_t>(count) / fps;
  FrameWrapper wrapper;
  for (size_t i = 0; i < count; ++i) {
    const size_t idx = i % clip.frames.size();
    const std::vector<uint8_t>& au = clip.frames[idx];
    FrameMeta meta;
    meta.key = clip.idr[idx];
    meta.fps = fps;
    meta.width = clip.width;
    meta.height = clip.height;
    meta.time = FromSeconds(first + static_cast<int64_t>(i) / fps);
    PreRecordSession::Span span;
    span.begin = s.bytes.size();
    wrapper.Wrap(format, au.data(), au.size(), meta, &s.bytes);
    span.end = s.bytes.size();
    span.frame.channel = channel;
    span.frame.key = meta.key;
    span.frame.payloadSize = au.size();
    span.frame.frameSize = span.end - span.begin;
    s.spans.push_back(span);
  }

  if (!s.spans.empty()) {
    // The first message holds a whole frame header (the agent finds the format in it)
    // and ends inside the second frame, so that frame always spans two messages.
    const PreRecordSession::Span& split = s.spans[std::min<size_t>(1, s.spans.size() - 1)];
    size_t pos = std::min<size_t>(split.begin + (split.end - split.begin) / 2, kMaxPayload);
    s.cuts.push_back(pos);
    while (pos < s.bytes.size()) {
      pos = std::min(pos + RandomChunk(), s.bytes.size());
      s.cuts.push_back(pos);
    }
    for (PreRecordSession::Span& span : s.spans) {
      size_t from = 0;
      for (size_t cut : s.cuts) {
        if (cut > span.begin && from < span.end) ++span.frame.messages;
        from = cut;
      }
    }
  }
  if (opts.printRequests) {
    std::printf("devsim: control pre-record ch=%d frames=%zu bytes=%zu messages=%zu\n", channel,
                s.spans.size(), s.bytes.size(), s.cuts.size());
    std::fflush(stdout);
  }
  if (s.cuts.empty()) {
    s.active = false;
    ++preRecord.finished;
    cv.notify_all();
    return;
  }
  SendPreRecordMessage(c);
}

void DeviceSim::Impl::SendPreRecordMessage(Conn& c) {
  PreRecordSession& s = c.preRecord;
  if (!s.active || s.awaitingAck || c.dead || s.nextMessage >= s.cuts.size()) return;
  const size_t from = s.nextMessage == 0 ? 0 : s.cuts[s.nextMessage - 1];
  const size_t to = s.cuts[s.nextMessage];
  MsgHeader h;
  h.id = kPreRecordData;
  h.channel = static_cast<uint8_t>(s.channel);
  h.sequence = s.sequence++;
  Send(c, EncodeMessage(h, s.bytes.data() + from, to - from));
  ++s.nextMessage;
  s.awaitingAck = true;
  ++preRecord.messages;
  preRecord.bytes += to - from;
  while (s.nextSpan < s.spans.size() && s.spans[s.nextSpan].end <= to) {
    preRecordFrames.push_back(s.spans[s.nextSpan].frame);
    ++preRecord.frames;
    ++s.nextSpan;
  }
  if (opts.printRequests) {
    std::printf("devsim: control sent id=%u PreRecordData ch=%d len=%zu\n", kPreRecordData, s.channel,
                to - from);
    std::fflush(stdout);
  }
  cv.notify_all();
}

void DeviceSim::Impl::PreRecordAck(Conn& c, const MsgHeader& h) {
  PreRecordSession& s = c.preRecord;
  if (!s.active || !s.awaitingAck || h.channel != s.channel) {
    ++preRecord.strayAcks;
    cv.notify_all();
    return;
  }
  ++preRecord.acks;
  s.awaitingAck = false;
  if (s.nextMessage >= s.cuts.size()) {
    s.active = false;
    ++preRecord.finished;
    cv.notify_all();
    return;
  }
  SendPreRecordMessage(c);
}

}  // namespace devsim
