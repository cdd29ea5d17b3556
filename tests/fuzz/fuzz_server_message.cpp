// The server session's handling of a logic server text: login replies, user
// information, camera lists (channel indexes and transfer addresses) and
// playback requests. Camera and playback sessions are not created: they
// would connect to whatever transfer address the input names. What is
// fuzzed is the parsing and bounding of everything the text carries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "platform/ServerLogic.h"

namespace {

class FuzzServerLogic : public CServerLogic {
 public:
  bool LoginDev() override { return true; }
  void LogoutDev() override {}
  CameraSessionPtr CreateCamera(ICameraNotify*, int channelIndex) override {
    FUZZ_CHECK(channelIndex >= 0 && channelIndex <= kMaxChannelIndex);
    ++created;
    return nullptr;
  }
  PlayBackSessionPtr CreatePlayBack(int, IPlayBackNotify*) override { return nullptr; }

  int created = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7fffffff) return 0;
  FuzzServerLogic session;
  session.OnServerMessage(reinterpret_cast<const char*>(data), static_cast<int>(size));
  // One camera per channel at most, however often the list names it.
  FUZZ_CHECK(session.created <= CServerLogic::kMaxChannelIndex + 1);
  FUZZ_CHECK(session.CameraCount() == static_cast<size_t>(session.created));
  FUZZ_CHECK(session.PlayBackCount() == 0);
  session.ReleaseSessions();
  return 0;
}
