// The stack size the calling thread was created with, as the C library reports it.
#pragma once

#include <pthread.h>

#include <cstddef>

inline size_t CurrentThreadStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// Whether a thread that asked for `requested` bytes of stack got them. The C
// library may hand a new thread the cached stack of an ended one that is up to
// four times larger than asked for; the platform default (megabytes) never
// passes, nor does anything smaller than asked for.
inline bool StackIsAsRequested(size_t actual, size_t requested) {
  return actual >= requested && actual <= 4 * requested;
}
