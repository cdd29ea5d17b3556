// Device-to-transfer-server latency of live frames: the device simulator reports
// when it wrote each frame's last byte, the transfer server when it read each
// media packet; the two are matched per channel by the hash of the access unit
// (FrameMatcher, shared with the congested-uplink probe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProcStats.h"
#include "platsim/Wire.h"
#include "support/FrameMatcher.h"

namespace bench {

class LatencyProbe {
 public:
  void OnDeviceFrame(int channel, const uint8_t* au, size_t size, int64_t sentNs) {
    const uint64_t h = FrameMatcher::Hash(au, size);
    std::lock_guard<std::mutex> lock(mu_);
    FrameMatcher::Match m;
    if (matchers_[channel].OnSent(h, sentNs, &m)) Sample(m.latencyNs);
  }
  void OnPacket(const std::string& sxtId, const uint8_t* payload, size_t len) {
    const int64_t now = bench::MonoNs();
    platsim::MediaHeader hdr;
    std::string err;
    if (!platsim::DecodeMediaPayload(payload, len, &hdr, &err) || hdr.kind != platsim::kKindLive) return;
    const size_t off = platsim::MediaOffset(hdr.kind);
    if (off > len || sxtId.compare(0, 3, "cam") != 0) return;
    const int channel = std::atoi(sxtId.c_str() + 3);
    const uint64_t h = FrameMatcher::Hash(payload + off, len - off);
    std::lock_guard<std::mutex> lock(mu_);
    if (hdr.key) {
      lastKeyNs_[channel] = now;
      cv_.notify_all();
    }
    FrameMatcher::Match m;
    if (matchers_[channel].OnRead(h, now, hdr.key, &m)) Sample(m.latencyNs);
  }
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
    if (on) {
      samples_.clear();
      matched_ = 0;
      unmatchedBefore_ = UnmatchedLocked();
    }
  }
  std::vector<double> Samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  size_t Matched() {
    std::lock_guard<std::mutex> lock(mu_);
    return matched_;
  }
  // Packets no reported frame matched, since recording started.
  size_t Unmatched() {
    std::lock_guard<std::mutex> lock(mu_);
    return size_t(UnmatchedLocked() - unmatchedBefore_);
  }
  // Waits for a key frame of channel that arrived after `afterNs`; its time in *at.
  bool WaitKey(int channel, int64_t afterNs, std::chrono::milliseconds timeout, int64_t* at) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, timeout, [&] { return lastKeyNs_[channel] > afterNs; });
    *at = lastKeyNs_[channel];
    return ok;
  }

 private:
  void Sample(int64_t ns) {
    ++matched_;
    if (recording_) samples_.push_back(double(ns) / 1e6);
  }
  uint64_t UnmatchedLocked() const {
    uint64_t n = 0;
    for (const auto& [channel, matcher] : matchers_) n += matcher.Unmatched();
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, FrameMatcher> matchers_;
  std::map<int, int64_t> lastKeyNs_;
  std::vector<double> samples_;
  size_t matched_ = 0;
  uint64_t unmatchedBefore_ = 0;
  bool recording_ = false;
};

}  // namespace bench
