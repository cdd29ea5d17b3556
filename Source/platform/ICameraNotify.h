#pragma once

#include <string>

#include "platform/PlatformMsg.h"

// How a live camera session talks back to the server session. Called from the
// camera's own threads; implementations must only hand the work over.
class ICameraNotify {
 public:
  virtual ~ICameraNotify() = default;

  // A status report for the logic server (type 2: cameraId, active).
  virtual void OnCameraNotify(PlatformMsg& msg) { (void)msg; }

  // A viewer asked for playback through the camera's transfer connection
  // (fromProxy 1) or the logic server did (fromProxy 0).
  virtual void OnPlayBackRequest(std::string cameraId, PlatformMsg request, int fromProxy) {
    (void)cameraId;
    (void)request;
    (void)fromProxy;
  }
};
