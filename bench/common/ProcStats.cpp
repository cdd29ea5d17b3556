/*
 * Reads process and thread figures from Linux /proc and the monotonic clock, and turns sample
 * lists into nearest-rank percentiles and PASS/FAIL verdicts. ParseStat and ReadFile serve
 * ProcessCpuSeconds, ThreadCpuSeconds and StatusKb. An unreadable file reads as an empty string,
 * which these functions report as -1 or as no entry.
 */
#include "common/ProcStats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {
namespace {

// utime and stime of a /proc stat line; the name in parentheses may hold spaces.
bool ParseStat(const std::string& line, std::string* name, double* seconds) {
  // The name runs from the first '(' to the last ')', so a ')' inside the name cannot end it
  // early.
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (name) *name = line.substr(open + 1, close - open - 1);
  // close + 2 skips the ')' and the space after it.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  *seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double MonoMs() {
  return double(MonoNs()) / 1e6;
}

double ProcessCpuSeconds(pid_t pid) {
  double s = -1;
  std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (line.empty() || !ParseStat(line, nullptr, &s)) return -1;
  return s;
}

std::vector<std::pair<std::string, double>> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> byName;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      // Skips the . and .. entries.
      if (e->d_name[0] == '.') continue;
      std::string name;
      double s = 0;
      // Threads that share a name are summed into one entry.
      if (ParseStat(ReadFile(dir + "/" + e->d_name + "/stat"), &name, &s)) byName[name] += s;
    }
    closedir(d);
  }
  std::vector<std::pair<std::string, double>> out(byName.begin(), byName.end());
  // Busiest first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

long StatusKb(pid_t pid, const char* key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  const size_t keyLen = std::strlen(key);
  while (std::getline(in, line)) {
    // The ':' check stops a key from matching a longer key that starts with it; strtol skips the
    // spaces and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == ':')
      return std::strtol(line.c_str() + keyLen + 1, nullptr, 10);
  }
  return -1;
}

Percentiles ComputePercentiles(std::vector<double> samples) {
  Percentiles p;
  p.n = samples.size();
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Nearest rank, index ceil(q*n)-1: with 10 samples, p50 is ceil(5)-1 = 4, the 5th smallest.
    // std::min keeps rounding from stepping past the end.
    size_t i = size_t(std::ceil(q * double(samples.size()))) - 1;
    return samples[std::min(i, samples.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  p.max = samples.back();
  double sum = 0;
  for (double v : samples) sum += v;
  p.mean = sum / double(samples.size());
  return p;
}

std::string FormatPercentiles(const Percentiles& p, const char* unit) {
  char buf[192];
  std::snprintf(buf, sizeof buf, "p50 %7.3f %s  p95 %7.3f %s  p99 %7.3f %s  max %7.3f %s  (n=%zu)", p.p50,
                unit, p.p95, unit, p.p99, unit, p.max, unit, p.n);
  return buf;
}

// orEqual decides whether a value exactly at the limit passes.
const char* Verdict(double value, double limit, bool orEqual) {
  return (orEqual ? value <= limit : value < limit) ? "PASS" : "FAIL";
}

}  // namespace bench
