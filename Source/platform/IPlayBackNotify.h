#pragma once

#include <cstdint>

// How a playback session reports its end to the server session. Called from
// the playback's worker thread; implementations must only hand the work over.
class IPlayBackNotify {
 public:
  virtual void OnPlayBackClose(uint32_t playBackId) = 0;

 protected:
  // Never deleted through this interface.
  ~IPlayBackNotify() = default;
};
