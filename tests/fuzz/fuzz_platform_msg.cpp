// ParseMessage on a received text: never reads past the span, and whatever it
// reads back from a message it wrote itself (with plain names and values) is
// what it wrote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/PlatformMsg.h"

namespace {

// Characters the reader cuts or searches at; a message made of anything else
// must survive a round trip.
bool Plain(const std::string& s) {
  return s.find_first_of(std::string(",:\"{}\0", 6)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const PlatformMsg msg = ParseMessage(text, size);

  PlatformMsg plain;
  plain.msgType = msg.msgType;
  for (const auto& p : msg.params) {
    if (Plain(p.first) && Plain(p.second)) plain.params.insert(p);
  }
  const PlatformMsg back = ParseMessage(BuildMessage(plain));
  FUZZ_CHECK(back.msgType == plain.msgType);
  FUZZ_CHECK(back.params == plain.params);

  // The splitter every list parameter goes through: pieces and separators
  // account for every byte.
  const std::string whole(text, size);
  const std::vector<std::string> pieces = SplitString(whole, ';');
  size_t total = pieces.size() - 1;
  for (const std::string& piece : pieces) total += piece.size();
  FUZZ_CHECK(total == size);
  return 0;
}
