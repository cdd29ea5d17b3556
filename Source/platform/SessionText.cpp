/*
 * Parses an optional '-' then digits into a 64-bit value and returns it only when it lies in [lo,
 * hi].
 */
#include "platform/SessionText.h"

int ParseBoundedNumber(const std::string& text, int lo, int hi) {
  // Ten characters at most keep the value below 10^10, so it cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 10) return -1;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
    if (text.size() == 1) return -1;
  }
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < lo || value > hi) return -1;
  return static_cast<int>(value);
}
