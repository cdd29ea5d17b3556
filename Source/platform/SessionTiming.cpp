/*
 * Supplies SessionTiming's clamped wait, its wall-clock reading and the build's live-latency
 * default.
 */
#include "platform/SessionTiming.h"

#include <sys/time.h>

#include <cstddef>

#include "camlink_config.h"

int SessionTiming::WaitMs(uint32_t deadline) const {
  // A signed difference of wrapping readings, so a deadline 5 ms past gives -5, which returns 0
  // rather than a huge wait.
  int32_t left = static_cast<int32_t>(deadline - Now());
  if (left < 0) return 0;
  if (static_cast<uint32_t>(left) > maxWaitMs) return static_cast<int>(maxWaitMs);
  return left;
}

uint32_t SessionTiming::WallClockMs() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  // Seconds times 1000 wraps modulo 2^32, which is harmless because elapsed times are unsigned
  // differences.
  return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
}

uint32_t SessionTiming::DefaultLiveLatencyMs() {
  return CAMLINK_LIVE_LATENCY_MS;
}
