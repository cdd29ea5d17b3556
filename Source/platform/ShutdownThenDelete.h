#pragma once

#include <memory>

// Deleter for sessions that run worker threads calling into the adapter's
// part of the object (virtual device operations). Destructors run from the
// most derived class down, so a worker still running when delete starts could
// call into an adapter that is already gone. Stopping and joining the workers
// first, while the whole object still exists, closes that window; the
// session's Shutdown() must therefore be idempotent, as its destructors call
// it again.
template <typename Session>
struct ShutdownThenDelete {
  void operator()(Session* session) const {
    if (session == nullptr) return;
    session->Shutdown();
    delete session;
  }
};

// Sole owner of a session: destroying or resetting it shuts the session down
// before deleting it.
template <typename Session>
using ShutdownThenDeletePtr = std::unique_ptr<Session, ShutdownThenDelete<Session>>;
