// The master connection's receive callback on one packet payload (type byte
// first): it may only ever set the logic server's address.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "platform/GlobalInfo.h"
#include "platform/MasterThread.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7fffffff) return 0;
  CGlobalInfo& info = GetGlobalInfo();
  info.Version = "v";
  OnMasterMessage(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), nullptr);
  FUZZ_CHECK(info.Version == "v");
  return 0;
}
