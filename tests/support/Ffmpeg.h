// The decode check of relayed H.264 files, shared by the system tests and the
// benchmarks: ffmpeg decodes the file and reports what it could not decode
// (missing references, broken slices) at its "error" level.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool HaveFfmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// What `ffmpeg -v error` prints while decoding the file (the first 8 KiB);
// empty for a clean stream. *lines, when given, counts every line printed:
// one per error.
inline std::string DecodeErrors(const std::string& path, int* lines = nullptr) {
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
  std::string out;
  int count = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    bool partial = false;  // a line has begun and not ended
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
      for (size_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          ++count;
          partial = false;
        } else {
          partial = true;
        }
      }
      if (out.size() < 8192) out.append(buf, n);
    }
    if (partial) ++count;
    int status = pclose(p);
    if (status != 0 && out.empty()) {
      out = "ffmpeg exit status " + std::to_string(status);
      ++count;
    }
  } else {
    out = "cannot run ffmpeg";
    ++count;
  }
  if (lines) *lines = count;
  return out;
}
