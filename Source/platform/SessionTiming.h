#pragma once

#include <cstdint>
#include <functional>

// Clock and time-outs of the platform sessions. The defaults are the
// platform's rules; tests inject a clock they advance by hand (and may shorten
// the waits) so that no test sleeps through a 10-40 s rule.
struct SessionTiming {
  // Millisecond clock, unsigned and wrapping; every elapsed time is an
  // unsigned difference against it. Empty: the wall clock.
  std::function<uint32_t()> now;

  uint32_t heartbeatMs = 10000;      // a heartbeat when more than this passed
  uint32_t silenceMs = 35000;        // close a connection silent for longer
  uint32_t reloginMs = 30001;        // a refused-for-now login is sent again after this
  uint32_t checkMs = 10000;          // channel check and playback sweep period
  uint32_t frameStaleMs = 15000;     // a camera without frames for longer is inactive
  uint32_t playBackIdleMs = 40000;   // an unstarted playback older than this is swept
  uint32_t reconnectPauseMs = 1000;  // camera worker pause while not connected
  int connectTimeoutSec = 5;
  int maxFailedConnects = 20;  // Run gives up after more consecutive failures
  // Longest single block of a worker. Deadlines are computed from the clock,
  // so this only bounds how late a worker notices an injected clock's jump.
  uint32_t maxWaitMs = 1000;
  // A camera session drops the rest of a group of pictures once the oldest
  // video it has queued and the peer has not taken is older than this; 0:
  // never (frames are dropped only when no send buffer is free).
  uint32_t liveLatencyMs = DefaultLiveLatencyMs();

  uint32_t Now() const { return now ? now() : WallClockMs(); }

  // Milliseconds until deadline (a clock reading), clamped to [0, maxWaitMs].
  int WaitMs(uint32_t deadline) const;

  // The build's setting of liveLatencyMs.
  static uint32_t DefaultLiveLatencyMs();

  // Wall clock in milliseconds, unsigned 32-bit, 0 if it cannot be read.
  static uint32_t WallClockMs();
};
