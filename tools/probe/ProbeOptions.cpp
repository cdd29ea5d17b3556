/*
 * Parses camlink-probe's command line into ProbeOptions. Parsing starts from the struct's defaults
 * and the build's device directory. The file also supplies the usage text.
 */
#include "ProbeOptions.h"

#include <cstdlib>
#include <cstring>

#include "camlink_config.h"

namespace {

// The whole text must parse as a base-10 number within [low, high]. "12x" and "" are rejected, and
// "--live 0" fails because its low bound is 1.
bool ParseInt(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

const char* ProbeUsage() {
  return "usage: camlink-probe [--dir DIR] [--live SECONDS] [--playback] [--json FILE] [--pcap FILE]\n"
         "                     [--wait-ms MS] [--slow-ms MS] [--play-seconds SECONDS]\n"
         "Checks that the device application answers LocalSDK as camlink expects. Sends only\n"
         "read-only requests (live streams and playback only with --live / --playback).\n"
         "Exit status: 0 everything conforms, 1 something does not, 2 device not reachable.\n";
}

bool ParseProbeOptions(int argc, char** argv, ProbeOptions* options, std::string* error) {
  options->dir = CAMLINK_DEVICE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Both helpers advance i only on success, so a consumed value is not read again as an option.
    auto number = [&](int low, int high, int* out) {
      if (value == nullptr || !ParseInt(value, low, high, out)) {
        *error = arg + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      ++i;
      return true;
    };
    auto text = [&](std::string* out) {
      if (value == nullptr || value[0] == '\0') {
        *error = arg + " needs a value";
        return false;
      }
      *out = value;
      ++i;
      return true;
    };
    bool ok = true;
    if (arg == "--dir") {
      ok = text(&options->dir);
    } else if (arg == "--live") {
      ok = number(1, 3600, &options->liveSeconds);
    } else if (arg == "--playback") {
      options->playback = true;
    } else if (arg == "--json") {
      ok = text(&options->jsonPath);
    } else if (arg == "--pcap") {
      ok = text(&options->pcapPath);
    } else if (arg == "--wait-ms") {
      ok = number(1, 60000, &options->waitMs);
    } else if (arg == "--slow-ms") {
      ok = number(1, 60000, &options->slowMs);
    } else if (arg == "--play-seconds") {
      ok = number(1, 600, &options->playSeconds);
    } else if (arg == "--help" || arg == "-h") {
      // Returns false with an empty error, which lets the caller tell --help apart from a real
      // mistake.
      error->clear();
      return false;
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
    // The first bad argument stops parsing; options set before it keep their new values.
    if (!ok) return false;
  }
  return true;
}
