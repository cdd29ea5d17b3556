// Shared by the fuzz targets: a check that stops the run on a broken
// invariant, and a way to silence the agent's diagnostics so that the
// fuzzer's own report stays readable and the runs stay fast.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The agent prints every received text on stdout; libFuzzer reports on stderr.
inline void FuzzQuietStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
}
