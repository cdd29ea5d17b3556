/*
 * Appends space-separated key=value pairs to the line and replaces unsafe value bytes.
 */
#include "platform/StatusLine.h"

#include <cstdio>

StatusLine& StatusLine::Add(const char* key, const std::string& value) {
  m_Text += ' ';
  m_Text += key;
  m_Text += '=';
  if (value.empty()) {
    m_Text += '-';
    return *this;
  }
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Only 0x21 to 0x7E pass, so a space (0x20) becomes '?' and the pair stays one token.
    m_Text += (u > 0x20 && u < 0x7f) ? c : '?';
  }
  return *this;
}

StatusLine& StatusLine::Add(const char* key, double value) {
  char text[32];
  // %g keeps the text short, for example 0.5 as "0.5" and 1e20 as "1e+20".
  std::snprintf(text, sizeof(text), "%g", value);
  return Add(key, std::string(text));
}
