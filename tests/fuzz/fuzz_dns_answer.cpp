// The name lookup's answer decoder. The identifier to match is taken from the
// answer itself, so the fuzzer does not have to guess it to get past the
// first check.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "TPBase/TPSocket/TPDnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  const uint32_t kUntouched = 0xA5A5A5A5;
  uint32_t addr = kUntouched;
  const int r = tp_dns_parse_answer(size == 0 ? nullptr : data, size, id, &addr);
  FUZZ_CHECK(r == 0 || r == -1);
  // A failed answer leaves the caller's address alone.
  if (r != 0) FUZZ_CHECK(addr == kUntouched);
  // Another identifier is always refused.
  if (size >= 2) {
    addr = kUntouched;
    FUZZ_CHECK(tp_dns_parse_answer(data, size, static_cast<uint16_t>(id ^ 1), &addr) == -1);
    FUZZ_CHECK(addr == kUntouched);
  }
  return 0;
}
