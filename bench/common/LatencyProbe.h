// Device-to-transfer-server latency of live frames: the device simulator reports
// when it wrote each frame's last byte, the transfer server when it read each
// media packet; the two are matched per channel by the hash of the access unit.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProcStats.h"
#include "platsim/Wire.h"

namespace bench {

// Matches each packet a transfer server received with the frame the device sent,
// by the hash of the H.264 access unit, per channel.
class LatencyProbe {
 public:
  void OnDeviceFrame(int channel, const uint8_t* au, size_t size, int64_t sentNs) {
    const uint64_t h = bench::HashBytes(au, size);
    std::lock_guard<std::mutex> lock(mu_);
    // The agent may have relayed the frame before the device's loop got here.
    auto& early = early_[channel];
    for (auto it = early.begin(); it != early.end(); ++it) {
      if (it->first == h) {
        Sample(it->second - sentNs);
        early.erase(it);
        return;
      }
    }
    auto& q = sent_[channel];
    q.emplace_back(h, sentNs);
    if (q.size() > 50) q.pop_front();  // under one loop of the clip: a hash names one frame
  }
  void OnPacket(const std::string& sxtId, const uint8_t* payload, size_t len) {
    const int64_t now = bench::MonoNs();
    platsim::MediaHeader hdr;
    std::string err;
    if (!platsim::DecodeMediaPayload(payload, len, &hdr, &err) || hdr.kind != platsim::kKindLive) return;
    const size_t off = platsim::MediaOffset(hdr.kind);
    if (off > len || sxtId.compare(0, 3, "cam") != 0) return;
    const int channel = std::atoi(sxtId.c_str() + 3);
    const uint64_t h = bench::HashBytes(payload + off, len - off);
    std::lock_guard<std::mutex> lock(mu_);
    if (hdr.key) {
      lastKeyNs_[channel] = now;
      cv_.notify_all();
    }
    auto& q = sent_[channel];
    auto it = std::find_if(q.begin(), q.end(), [h](const auto& e) { return e.first == h; });
    if (it == q.end()) {
      auto& early = early_[channel];
      early.emplace_back(h, now);
      if (early.size() > 100) {
        early.pop_front();
        ++unmatched_;
      }
      return;
    }
    const int64_t sent = it->second;
    q.erase(q.begin(), it + 1);  // older frames were not relayed (no viewer yet, waiting for a key frame)
    Sample(now - sent);
  }
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
    if (on) {
      samples_.clear();
      matched_ = unmatched_ = 0;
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
  size_t Unmatched() {
    std::lock_guard<std::mutex> lock(mu_);
    return unmatched_;
  }
  // Waits for a key frame of channel that arrived after `afterNs`; its time in *at.
  bool WaitKey(int channel, int64_t afterNs, std::chrono::milliseconds timeout, int64_t* at) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, timeout, [&] { return lastKeyNs_[channel] > afterNs; });
    *at = lastKeyNs_[channel];
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  void Sample(int64_t ns) {
    ++matched_;
    if (recording_) samples_.push_back(double(ns) / 1e6);
  }

  std::map<int, std::deque<std::pair<uint64_t, int64_t>>> sent_;
  std::map<int, std::deque<std::pair<uint64_t, int64_t>>> early_;  // packets seen before their frame
  std::map<int, int64_t> lastKeyNs_;
  std::vector<double> samples_;
  size_t matched_ = 0, unmatched_ = 0;
  bool recording_ = false;
};

}  // namespace bench
