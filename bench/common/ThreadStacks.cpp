/*
 * Reads a running process's address space and threads from /proc. ReadMappings parses smaps into
 * address ranges, each with its resident KiB and whether any access is allowed. ThreadStacks reads
 * each thread's stack pointer from its syscall file and reports the size and resident part of the
 * mapping that contains it. ReadGuestMappings reuses the same parse to total and group the
 * accessible mappings inside a 4 GiB window, and FormatFootprint condenses the status figures into
 * one line.
 */
#include "common/ThreadStacks.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "common/ProcStats.h"

namespace bench {
namespace {

// One smaps entry: [begin, end) addresses, its Rss in KiB, and whether its permissions are
// anything but none.
struct Mapping {
  unsigned long long begin = 0, end = 0;
  long residentKb = 0;
  bool accessible = false;
};

// An unreadable smaps file yields an empty list.
std::vector<Mapping> ReadMappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long b = 0, e = 0;
    // Header lines start "begin-end perms"; no field name is hex digits, a dash and hex digits.
    char perms[8] = {0};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &b, &e, perms) == 3) {
      // Only mappings whose permissions are "---" count as inaccessible; anything readable,
      // writable or executable is accessible.
      out.push_back({b, e, 0, std::string(perms).compare(0, 3, "---") != 0});
    } else if (!out.empty() && line.compare(0, 4, "Rss:") == 0) {
      // An Rss line belongs to the most recent header; strtol skips the spaces and stops at " kB".
      out.back().residentKb = std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return out;
}

// The stack pointer of a thread blocked in a system call: the second-to-last
// field of /proc/PID/task/TID/syscall ("running" has none).
bool StackPointer(const std::string& taskDir, unsigned long long* sp) {
  // A blocked thread's line is the syscall number, its arguments, then the stack pointer and
  // program counter, so the stack pointer is second-to-last; "running" is one field and fails the
  // size check.
  std::ifstream in(taskDir + "/syscall");
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 3) return false;
  *sp = std::strtoull(fields[fields.size() - 2].c_str(), nullptr, 16);
  return *sp != 0;
}

}  // namespace

// Every task directory yields an entry; a thread whose stack pointer cannot be read, or lies in no
// mapping, keeps -1 sizes. Mappings are read once, before the threads, so all lookups use the same
// snapshot.
std::vector<ThreadStack> ThreadStacks(pid_t pid) {
  const std::vector<Mapping> maps = ReadMappings(pid);
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::pair<long, ThreadStack>> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..".
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      ThreadStack t;
      std::ifstream comm(task + "/comm");
      std::getline(comm, t.name);
      unsigned long long sp = 0;
      if (StackPointer(task, &sp)) {
        for (const Mapping& m : maps) {
          if (sp >= m.begin && sp < m.end) {
            t.mappingKb = long((m.end - m.begin) / 1024);
            t.residentKb = m.residentKb;
            break;
          }
        }
      }
      // Each entry is keyed by its numeric thread id so the list can be put in id order.
      found.emplace_back(std::atol(e->d_name), t);
    }
    closedir(d);
  }
  // Directory order is arbitrary; sorting by id makes the output stable between calls.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ThreadStack> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Each Vm figure is converted from KiB to MiB; the thread count is printed as read.
std::string FormatFootprint(pid_t pid) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "VmSize %.1f MiB, VmRSS %.2f MiB, VmHWM %.2f MiB, %ld threads",
                double(StatusKb(pid, "VmSize")) / 1024.0, double(StatusKb(pid, "VmRSS")) / 1024.0,
                double(StatusKb(pid, "VmHWM")) / 1024.0, StatusKb(pid, "Threads"));
  return buf;
}

// Only accessible mappings lying wholly inside [base, base + 4 GiB) are counted; one that
// straddles either edge is left out.
GuestMappings ReadGuestMappings(pid_t pid, unsigned long long base) {
  GuestMappings g;
  const unsigned long long end = base + (1ULL << 32);
  std::map<long, GuestMappings::Group> groups;
  for (const Mapping& m : ReadMappings(pid)) {
    if (!m.accessible || m.begin < base || m.end > end) continue;
    const long kb = long((m.end - m.begin) / 1024);
    g.accessibleKb += kb;
    // Mappings under 64 KiB still count toward accessibleKb but are not grouped.
    if (kb < 64) continue;
    // Mappings of equal size share a group, which keeps their count and the largest resident part
    // among them.
    GuestMappings::Group& grp = groups[kb];
    grp.sizeKb = kb;
    ++grp.count;
    grp.residentMaxKb = std::max(grp.residentMaxKb, m.residentKb);
  }
  // The map orders groups by ascending size, so reverse iteration lists the largest first.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) g.large.push_back(it->second);
  return g;
}

}  // namespace bench
