// Matches every live packet a transfer server reads with the frame the
// device wrote (FrameMatcher, per channel "<prefix><n>"): its latency, and
// whether an inter frame followed a gap in the frame numbers or in the
// device's own frame sequence. Used by the congested-uplink system test and
// benchmark. Thread-safe.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platsim/Wire.h"
#include "support/FrameMatcher.h"

class UplinkProbe {
 public:
  explicit UplinkProbe(std::string prefix) : prefix_(std::move(prefix)) {}

  static int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  void OnDeviceFrame(int channel, const uint8_t* au, size_t size) {
    const uint64_t h = FrameMatcher::Hash(au, size);
    const int64_t now = MonoNs();
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) ++deviceFrames_;
    FrameMatcher::Match m;
    if (streams_[channel].matcher.OnSent(h, now, &m)) CountLocked(m);
  }

  void OnPacket(const std::string& sxtId, const uint8_t* payload, size_t len) {
    const int64_t now = MonoNs();
    platsim::MediaHeader hdr;
    std::string err;
    if (!platsim::DecodeMediaPayload(payload, len, &hdr, &err) || hdr.kind != platsim::kKindLive) return;
    const size_t off = platsim::MediaOffset(hdr.kind);
    if (off > len || sxtId.compare(0, prefix_.size(), prefix_) != 0) return;
    const int channel = std::atoi(sxtId.c_str() + prefix_.size());
    const uint64_t h = FrameMatcher::Hash(payload + off, len - off);
    std::lock_guard<std::mutex> lock(mu_);
    Stream& s = streams_[channel];
    if (s.packets++ > 0 && hdr.frameNo != s.lastFrameNo + 1 && !hdr.key) ++interAfterNumberGap_;
    s.lastFrameNo = hdr.frameNo;
    FrameMatcher::Match m;
    if (s.matcher.OnRead(h, now, hdr.key, &m)) CountLocked(m);
  }

  // Starts a new window; returns the previous window's latency samples (ms)
  // and, when asked, its device frames and the frames delivered of them.
  std::vector<double> Window(uint64_t* device = nullptr, uint64_t* delivered = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    out.swap(samples_);
    if (device) *device = deviceFrames_;
    if (delivered) *delivered = delivered_;
    deviceFrames_ = delivered_ = 0;
    recording_ = true;
    return out;
  }
  uint64_t InterAfterNumberGap() {
    std::lock_guard<std::mutex> lock(mu_);
    return interAfterNumberGap_;
  }
  uint64_t InterAfterFrameGap() {
    std::lock_guard<std::mutex> lock(mu_);
    return interAfterFrameGap_;
  }

 private:
  void CountLocked(const FrameMatcher::Match& m) {
    if (m.afterGap && !m.key) ++interAfterFrameGap_;
    if (recording_) {
      samples_.push_back(double(m.latencyNs) / 1e6);
      ++delivered_;
    }
  }

  struct Stream {
    uint64_t packets = 0;
    uint32_t lastFrameNo = 0;
    FrameMatcher matcher;
  };
  const std::string prefix_;
  std::mutex mu_;
  std::map<int, Stream> streams_;
  std::vector<double> samples_;
  uint64_t deviceFrames_ = 0, delivered_ = 0, interAfterNumberGap_ = 0, interAfterFrameGap_ = 0;
  bool recording_ = false;
};
