#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One control message exchanged with the platform's servers: a numeric type
// and a flat set of text parameters. Copied by value.
struct PlatformMsg {
  // -1 in a received text without a readable type; 0 in a freshly made message.
  int32_t msgType = 0;
  // Names ordered byte-wise; the writer emits them in this order.
  std::map<std::string, std::string> params;
};

// Writes the compact JSON envelope the platform expects. Names and values are
// written as they are (no escaping); every value becomes a JSON string.
std::string BuildMessage(const PlatformMsg& msg);

// Reads the envelope back. This is deliberately not a JSON parser: it finds
// the type and params keys by substring search and cuts the parameters at
// every ',' and ':', so it understands exactly the writer's compact form.
// Never fails; unreadable input yields msgType -1 and no parameters.
PlatformMsg ParseMessage(const std::string& text);

// Same on a received byte span (e.g. a text packet's payload after the type
// byte). The text ends at the first NUL byte or at the end of the span,
// whichever comes first, so an unterminated payload is never overrun.
PlatformMsg ParseMessage(const char* data, size_t len);

// Splits text at every sep. Always yields at least one piece: an empty text
// gives one empty piece, a trailing sep gives a trailing empty piece.
std::vector<std::string> SplitString(const std::string& text, char sep);
