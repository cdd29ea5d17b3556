// Stack sizes of the agent's threads. Every thread is created with an explicit,
// small stack instead of the platform default (8 MiB of address space each on
// the camera, where a 64-channel recorder has more than 130 threads and a 32-bit
// process has 3 GiB in all).
//
// How the sizes were chosen: `bench/threads.sh` reads how much of each thread's
// stack mapping is resident (touched pages stay resident, so it is the peak
// use so far, plus the thread's control block and static TLS at the top of the
// mapping) with 64 cameras and a viewer on each: at most 12 KiB on x86-64 and
// 16 KiB on armhf for every thread. The sizes below keep at least four times
// that for the deeper paths a run may not reach (error reports through the
// printf family, name resolution).
#pragma once

#include <cstddef>

namespace camlink_stack {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMLINK_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAMLINK_STACK_SANITIZED 1
#endif
#endif

// Sanitizers put red zones round every local and call into their runtime on
// each access: their frames are several times larger.
#ifdef CAMLINK_STACK_SANITIZED
constexpr size_t kSanitizerFactor = 8;
#else
constexpr size_t kSanitizerFactor = 1;
#endif

constexpr size_t Scaled(size_t bytes) {
  return bytes * kSanitizerFactor;
}

}  // namespace camlink_stack

// CThread workers (LocalSDK, RealPlay, PlayBack, PlayBackT, LiveRestart,
// TimerManager): their bodies hold only small fixed buffers (the largest a
// 128-byte line); the deepest chain is the LocalSDK receive thread cutting a
// live message and writing it to a transfer connection, about 8 KiB of frames.
constexpr size_t kThreadStackSize = camlink_stack::Scaled(64 * 1024);

// Pool workers run timer callbacks and threadlet jobs: the same kind of code
// as the CThread workers.
constexpr size_t kPooledThreadStackSize = camlink_stack::Scaled(64 * 1024);

// Platform-side workers (master, discovery, each camera's and playback's
// session workers) connect to servers by name: the C library's resolver keeps
// its query and answer buffers on the stack (a few KiB each), hence twice the
// room of the other kinds.
constexpr size_t kWorkThreadStackSize = camlink_stack::Scaled(128 * 1024);
