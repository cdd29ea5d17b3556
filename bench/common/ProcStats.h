// What the benchmarks read about a process and the figures they print.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC, the clock both simulators' hooks and the agent share.
int64_t MonoNs();
double MonoMs();

// User + system processor time of a whole process (its dead threads included), in
// seconds; -1 when the process cannot be read.
double ProcessCpuSeconds(pid_t pid);
// Per-thread processor seconds by thread name, largest first.
std::vector<std::pair<std::string, double>> ThreadCpuSeconds(pid_t pid);
// A "Vm..." field of /proc/<pid>/status in KiB; -1 when missing.
long StatusKb(pid_t pid, const char* key);

struct Percentiles {
  size_t n = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0, mean = 0;
};
Percentiles ComputePercentiles(std::vector<double> samples);
std::string FormatPercentiles(const Percentiles& p, const char* unit);

// "PASS" or "FAIL" for value against a limit (strictly below unless orEqual).
const char* Verdict(double value, double limit, bool orEqual = false);

}  // namespace bench
