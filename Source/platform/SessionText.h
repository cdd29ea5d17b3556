#pragma once

#include <string>

// Checks of numbers that arrive as text from the platform. The platform's
// texts are untrusted: a number that is not wholly decimal or out of range is
// rejected rather than read with atoi rules into something plausible.

// A decimal text in [lo, hi] (an optional leading '-', digits only); -1 when
// the text is anything else. lo must be >= 0 so -1 never collides.
int ParseBoundedNumber(const std::string& text, int lo, int hi);

// A transfer-server port: 1 to 65535, or -1.
inline int ParsePort(const std::string& text) {
  return ParseBoundedNumber(text, 1, 65535);
}
