// How much of each thread's stack a running process has touched: the resident
// part of the mapping that holds the thread's stack pointer. Pages once touched
// stay resident (nothing is swapped here), so it is the peak use so far, to the
// page, plus the thread's control block and static TLS at the top of the
// mapping. Needs ptrace access to the process (root, or the same user).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct ThreadStack {
  std::string name;      // the thread's kernel name
  long mappingKb = -1;   // size of the mapping holding its stack pointer; -1 when not found
  long residentKb = -1;  // resident part of that mapping
};

// One entry per thread of pid (the main thread first); sleeping threads only
// when their stack pointer can be read.
std::vector<ThreadStack> ThreadStacks(pid_t pid);

// VmSize, VmRSS, VmHWM (KiB) and the thread count of a process, one line.
std::string FormatFootprint(pid_t pid);

}  // namespace bench

namespace bench {

// The address space of a 32-bit program under a user-mode emulator, seen from
// the host: the mappings inside [base, base + 4 GiB) that the program can reach
// (inaccessible ones are the emulator's reservation or guard pages), grouped by
// size. Run the emulator with its guest base fixed at `base` (qemu-arm -B).
struct GuestMappings {
  long accessibleKb = 0;  // the program's address space, guard pages aside
  struct Group {
    long sizeKb = 0;
    int count = 0;
    long residentMaxKb = 0;
  };
  std::vector<Group> large;  // accessible mappings of 64 KiB and more, by size, largest first
};
GuestMappings ReadGuestMappings(pid_t pid, unsigned long long base);

}  // namespace bench
