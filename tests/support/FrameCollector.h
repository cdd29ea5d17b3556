#pragma once

// Drains a stream parser into owned copies, since the frames it hands out
// expire with the next chunk.

#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "media/H264FrameInfo.h"
#include "support/DeviceFrames.h"

namespace camlink_test {

struct CollectedFrame {
  H264_FRAME_INFO info;
  Bytes payload;  // framelen bytes from pcontent; empty for a damaged frame
};

template <typename Parser>
void DrainFrames(Parser& parser, std::vector<CollectedFrame>& out) {
  while (H264_FRAME_INFO* f = parser.GetNextFrame()) {
    CollectedFrame c;
    c.info = *f;
    if (f->framelen > 0) c.payload.assign(f->pcontent, f->pcontent + f->framelen);
    out.push_back(c);
  }
}

// Feeds `stream` in chunks of 1..maxChunk bytes (the first at least
// firstChunkMin, so format detection sees whole headers), draining after each.
template <typename Parser>
std::vector<CollectedFrame> FeedRandomChunks(Parser& parser, const Bytes& stream, unsigned seed, int maxChunk,
                                             int firstChunkMin = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1, maxChunk);
  std::vector<CollectedFrame> out;
  size_t pos = 0;
  bool first = true;
  while (pos < stream.size()) {
    int n = size(rng);
    if (first && n < firstChunkMin) n = firstChunkMin;
    first = false;
    n = static_cast<int>(std::min<size_t>(n, stream.size() - pos));
    parser.InputData(reinterpret_cast<const char*>(stream.data() + pos), n);
    DrainFrames(parser, out);
    pos += n;
  }
  return out;
}

// Feeds the whole stream as one chunk.
template <typename Parser>
std::vector<CollectedFrame> FeedWhole(Parser& parser, const Bytes& stream) {
  std::vector<CollectedFrame> out;
  parser.InputData(reinterpret_cast<const char*>(stream.data()), static_cast<int>(stream.size()));
  DrainFrames(parser, out);
  return out;
}

// The parsers convert device times as local time: pin the zone for tests.
inline void UseUtcTimeZone() {
  setenv("TZ", "UTC0", 1);
  tzset();
}

}  // namespace camlink_test
