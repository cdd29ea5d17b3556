// camlink-probe's command line.
#pragma once

#include <string>

struct ProbeOptions {
  std::string dir;        // the device application's socket directory
  int liveSeconds = 0;    // 0: no live check
  bool playback = false;  // check recorded playback
  std::string jsonPath;   // empty: no JSON file
  std::string pcapPath;   // empty: no capture
  // Longest wait for one answer; a row still unanswered then counts as not
  // answered. Keeps a whole run bounded on a device that stays silent.
  int waitMs = 3000;
  // An answer later than this is marked slow: the agent serialises every
  // request, so one slow answer holds up all the others.
  int slowMs = 1000;
  // How long one recording is read at most (it ends earlier at its end mark).
  int playSeconds = 3;
};

// Fills options from argv. False with a message in error (empty for --help,
// whose text is then in error's place: see ProbeUsage).
bool ParseProbeOptions(int argc, char** argv, ProbeOptions* options, std::string* error);
const char* ProbeUsage();
