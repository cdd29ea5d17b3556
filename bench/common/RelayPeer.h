// The comparisons of the relay figures: an outside program (socat as the raw-copy
// floor, ffmpeg stream copy as the peer) relays the same H.264 access units from a
// Unix socket to a TCP sink, fed at the device simulator's pace, one program per
// channel. CPU is read over the same kind of window as the agent's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/ProcStats.h"

namespace bench {

struct PeerOptions {
  std::string name;               // for files and messages
  std::vector<std::string> argv;  // "{UNIX}" and "{PORT}" are replaced per channel
  const std::vector<std::vector<uint8_t>>* frames = nullptr;  // access units, looped
  int channels = 1;
  int fps = 25;              // per channel
  double warmupSeconds = 2;  // before the window opens
  double measureSeconds = 10;
  bool latency = false;  // time each frame's last byte from write to read
  // Written as the device simulator writes its live data: pieces of random
  // sizes in [minChunk, maxChunk], one send each; with crossFrames a frame's
  // tail waits for the next frame, without it every frame leaves whole.
  size_t minChunk = 1, maxChunk = 8192;
  bool crossFrames = true;
  std::string workDir;
};

struct PeerResult {
  bool ok = false;
  std::string error;
  double cpuSeconds = 0;  // all the programs, inside the window
  uint64_t bytes = 0;     // received by the sinks inside the window
  double seconds = 0;     // window length
  std::vector<double> latencyMs;
};

PeerResult RunPeer(const PeerOptions& options);

// Access units of an Annex-B file (loaded with the device simulator's splitter).
bool LoadAccessUnits(const std::string& path, std::vector<std::vector<uint8_t>>* frames, std::string* error);

}  // namespace bench
