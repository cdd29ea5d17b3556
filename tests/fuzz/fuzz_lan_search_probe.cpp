// The discovery responder's probe check on a received datagram: bounded by
// the datagram, and true exactly for the probe text up to a first NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "platform/LanSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const bool probe = IsLanSearchProbe(text, size);
  const size_t textLen = strnlen(text, size);
  const bool expected =
      textLen == std::strlen(kLanSearchProbe) && std::memcmp(text, kLanSearchProbe, textLen) == 0;
  FUZZ_CHECK(probe == expected);
  return 0;
}
