// The decode check of relayed H.264 files, shared by the system tests and the
// benchmarks. At its "error" level ffmpeg reports broken slices but not a
// picture whose references are missing: a gap in frame_num is concealed and
// noted only at debug level, and inter pictures before the first key frame
// are dropped without a word. So the check reads ffmpeg's debug output for
// those notes and compares the pictures decoded with the access units read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline bool HaveFfmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

struct DecodeCheck {
  int errors = 0;        // lines at ffmpeg's error level or worse, or ffmpeg failing to run
  int frameNumGaps = 0;  // "Frame num gap" notes (the stream probe can note a gap at the start twice)
  long packets = -1;     // access units read; -1 when ffmpeg did not say
  long frames = -1;      // pictures decoded
  std::string text;      // the error and gap lines (the first 8 KiB)

  bool Clean() const { return errors == 0 && frameNumGaps == 0 && packets > 0 && frames == packets; }
  std::string Summary() const {
    std::string s = std::to_string(errors) + " error lines, " + std::to_string(frameNumGaps) +
                    " frame-number gaps, " + std::to_string(frames) + " of " + std::to_string(packets) +
                    " pictures decoded";
    if (!text.empty()) s += "; first: " + text.substr(0, text.find('\n'));
    return s;
  }
};

// Decodes the file with ffmpeg and says what it found.
inline DecodeCheck CheckDecode(const std::string& path) {
  DecodeCheck c;
  const std::string cmd = "ffmpeg -nostdin -loglevel level+debug -i '" + path + "' -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    c.errors = 1;
    c.text = "cannot run ffmpeg";
    return c;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const bool error =
        std::strstr(line, "[error]") || std::strstr(line, "[fatal]") || std::strstr(line, "[panic]");
    const bool gap = std::strstr(line, "Frame num gap") != nullptr;
    if (error) ++c.errors;
    if (gap) ++c.frameNumGaps;
    if ((error || gap) && c.text.size() < 8192) c.text += line;
    // "Input stream #0:0 (video): 99 packets read (2401547 bytes); 99 frames decoded; "
    const char* in = std::strstr(line, "Input stream #");
    const char* read = in ? std::strstr(in, "): ") : nullptr;
    const char* decoded = read ? std::strstr(read, "); ") : nullptr;
    if (decoded && std::strstr(decoded, "frames decoded")) {
      c.packets = std::strtol(read + 3, nullptr, 10);
      c.frames = std::strtol(decoded + 3, nullptr, 10);
    }
  }
  const int status = pclose(p);
  if (status != 0) {
    ++c.errors;
    c.text += "ffmpeg exit status " + std::to_string(status) + "\n";
  }
  return c;
}
