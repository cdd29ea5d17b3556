// The channel sweep: the agent relaying 1..64 live channels with a viewer each,
// every channel at the same bit rate, next to the socat floor and the ffmpeg
// peer at the same channel counts, in one run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct SweepOptions {
  std::string clip;  // Annex-B clip every channel streams, looped
  std::vector<int> channels{1, 4, 16, 64};
  int fps = 25;  // per channel
  size_t maxChunk = 8192;
  double seconds = 10;  // measuring window of each run
  std::string workDir;
};

// Prints one block per channel count, then the table and the goals. False when
// a run failed.
bool RunSweep(const SweepOptions& options);

}  // namespace bench
