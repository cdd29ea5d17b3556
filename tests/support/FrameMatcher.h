// Matches the live packets a transfer server read on one channel with the
// frames the device wrote, by a hash of the access unit: how long each frame
// took, and whether device frames were skipped before it. The latency probe
// of the benchmarks and the congested-uplink probe share it. Not thread-safe:
// one per channel, under the caller's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>

class FrameMatcher {
 public:
  struct Match {
    int64_t latencyNs = 0;  // packet read minus frame written
    uint64_t seq = 0;       // the frame's place in the device's sequence on this channel, from 1
    bool afterGap = false;  // device frames between the previous match and this one were not relayed
    bool key = false;       // the packet's key flag
  };

  static uint64_t Hash(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  }

  // The device wrote the frame whose access unit hashes to `hash`. True, with
  // *out, when its packet had already been read (the device reports after the
  // write, and the agent can be quicker).
  bool OnSent(uint64_t hash, int64_t sentNs, Match* out) {
    const uint64_t seq = ++seq_;
    // A report comes within moments of the write: a packet waiting much
    // longer had no frame reported for it, and a later copy of its picture
    // (the clip repeats) must not take it.
    while (!early_.empty() && sentNs - early_.front().readNs > kEarlyNs) {
      early_.pop_front();
      ++unmatched_;
    }
    auto it = std::find_if(early_.begin(), early_.end(), [hash](const Early& e) { return e.hash == hash; });
    if (it != early_.end()) {
      *out = Take(seq, it->readNs - sentNs, it->key);
      early_.erase(it);
      // Everything reported before is older than what was just read: the
      // connection carries frames in order, so those were not relayed.
      sent_.clear();
      return true;
    }
    sent_.push_back(Sent{hash, sentNs, seq});
    if (sent_.size() > kKeep) sent_.pop_front();
    return false;
  }

  // A packet carrying the access unit that hashes to `hash` was read. True,
  // with *out, when it matches a reported frame; otherwise it waits for the
  // report.
  bool OnRead(uint64_t hash, int64_t readNs, bool key, Match* out) {
    // The clip repeats, so a picture's hash comes back every clip period.
    // The frame after the last one matched is the right one when it carries
    // this picture; after a gap (the agent dropped frames) it is the newest
    // send of the picture: the oldest could be a dropped copy a whole clip
    // period older.
    auto it =
        std::find_if(sent_.begin(), sent_.end(), [this](const Sent& e) { return e.seq == lastSeq_ + 1; });
    if (lastSeq_ == 0 || it == sent_.end() || it->hash != hash) {
      auto newest =
          std::find_if(sent_.rbegin(), sent_.rend(), [hash](const Sent& e) { return e.hash == hash; });
      it = newest == sent_.rend() ? sent_.end() : std::prev(newest.base());
    }
    if (it == sent_.end()) {
      early_.push_back(Early{hash, readNs, key});
      if (early_.size() > kKeepEarly) {
        early_.pop_front();
        ++unmatched_;
      }
      return false;
    }
    *out = Take(it->seq, readNs - it->sentNs, key);
    sent_.erase(sent_.begin(), it + 1);  // older frames were not relayed
    return true;
  }

  // Packets given up on: no frame with their picture was reported in time.
  uint64_t Unmatched() const { return unmatched_; }

 private:
  static constexpr size_t kKeep = 400;  // device frames remembered: 16 s at 25 fps
  static constexpr size_t kKeepEarly = 100;
  static constexpr int64_t kEarlyNs = 1000000000;

  struct Sent {
    uint64_t hash;
    int64_t sentNs;
    uint64_t seq;
  };
  struct Early {
    uint64_t hash;
    int64_t readNs;
    bool key;
  };

  Match Take(uint64_t seq, int64_t latencyNs, bool key) {
    Match m;
    m.latencyNs = latencyNs;
    m.seq = seq;
    m.afterGap = lastSeq_ != 0 && seq != lastSeq_ + 1;
    m.key = key;
    lastSeq_ = seq;
    return m;
  }

  std::deque<Sent> sent_;    // reported, not yet matched, oldest first
  std::deque<Early> early_;  // read before their frame was reported
  uint64_t seq_ = 0;         // frames reported
  uint64_t lastSeq_ = 0;     // the last frame matched; 0 before the first
  uint64_t unmatched_ = 0;
};
