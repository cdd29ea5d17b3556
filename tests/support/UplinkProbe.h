// Matches every live packet a transfer server reads with the frame the
// device wrote (by a hash of the access unit, per channel "<prefix><n>"):
// its latency, and whether an inter frame followed a gap in the frame
// numbers or in the device's own frame sequence. Used by the congested-uplink
// system test and benchmark. Thread-safe.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platsim/Wire.h"

class UplinkProbe {
 public:
  explicit UplinkProbe(std::string prefix) : prefix_(std::move(prefix)) {}

  static int64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  void OnDeviceFrame(int channel, const uint8_t* au, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& q = sent_[channel];
    q.push_back(Sent{Hash(au, size), MonoNs(), ++deviceSeq_[channel]});
    if (q.size() > kKeep) q.pop_front();
    if (recording_) ++deviceFrames_;
  }

  void OnPacket(const std::string& sxtId, const uint8_t* payload, size_t len) {
    const int64_t now = MonoNs();
    platsim::MediaHeader hdr;
    std::string err;
    if (!platsim::DecodeMediaPayload(payload, len, &hdr, &err) || hdr.kind != platsim::kKindLive) return;
    const size_t off = platsim::MediaOffset(hdr.kind);
    if (off > len || sxtId.compare(0, prefix_.size(), prefix_) != 0) return;
    const int channel = std::atoi(sxtId.c_str() + prefix_.size());
    const uint64_t h = Hash(payload + off, len - off);
    std::lock_guard<std::mutex> lock(mu_);
    Stream& s = streams_[channel];
    if (s.packets++ > 0 && hdr.frameNo != s.lastFrameNo + 1 && !hdr.key) ++interAfterNumberGap_;
    s.lastFrameNo = hdr.frameNo;
    auto& q = sent_[channel];
    // The clip repeats, so a picture's hash comes back every few seconds.
    // The frame after the last one matched is the right one when it carries
    // this picture; after a gap (the agent dropped frames) it is the newest
    // send of the picture: the oldest could be a dropped copy a whole clip
    // period older.
    auto it = std::find_if(q.begin(), q.end(), [&](const Sent& e) { return e.seq == s.lastSeq + 1; });
    if (s.lastSeq == 0 || it == q.end() || it->hash != h) {
      auto newest = std::find_if(q.rbegin(), q.rend(), [h](const Sent& e) { return e.hash == h; });
      it = newest == q.rend() ? q.end() : std::prev(newest.base());
    }
    if (it == q.end()) {
      // Read before the device reported it: its place in the sequence is
      // unknown, so the next packet is not checked for a gap.
      s.lastSeq = 0;
      return;
    }
    if (s.lastSeq != 0 && it->seq != s.lastSeq + 1 && !hdr.key) ++interAfterFrameGap_;
    s.lastSeq = it->seq;
    if (recording_) {
      samples_.push_back(double(now - it->atNs) / 1e6);
      ++delivered_;
    }
    q.erase(q.begin(), it + 1);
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
  static constexpr size_t kKeep = 400;  // device frames remembered per channel: 16 s at 25 fps

  static uint64_t Hash(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  }

  struct Sent {
    uint64_t hash;
    int64_t atNs;
    uint64_t seq;
  };
  struct Stream {
    uint64_t packets = 0;
    uint32_t lastFrameNo = 0;
    uint64_t lastSeq = 0;
  };
  const std::string prefix_;
  std::mutex mu_;
  std::map<int, std::deque<Sent>> sent_;
  std::map<int, uint64_t> deviceSeq_;
  std::map<int, Stream> streams_;
  std::vector<double> samples_;
  uint64_t deviceFrames_ = 0, delivered_ = 0, interAfterNumberGap_ = 0, interAfterFrameGap_ = 0;
  bool recording_ = false;
};
