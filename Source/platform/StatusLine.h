#pragma once

#include <cstdint>
#include <string>

// One line of the live status report: a kind word, then key=value pairs, so
// the block can be grepped and split on spaces. Values that came from a peer
// (camera ids, file names) are made safe: a space, control character or byte
// outside printable ASCII becomes '?', and an empty value is "-", so a value
// never breaks a line or a pair.
class StatusLine {
 public:
  explicit StatusLine(const char* kind) : m_Text(kind) {}

  StatusLine& Add(const char* key, const std::string& value);
  StatusLine& Add(const char* key, const char* value) { return Add(key, std::string(value ? value : "")); }
  StatusLine& Add(const char* key, int64_t value) { return Add(key, std::to_string(value)); }
  StatusLine& Add(const char* key, uint64_t value) { return Add(key, std::to_string(value)); }
  StatusLine& Add(const char* key, int value) { return Add(key, static_cast<int64_t>(value)); }
  StatusLine& Add(const char* key, double value);

  // The line with its newline.
  std::string Text() const { return m_Text + "\n"; }

 private:
  std::string m_Text;
};
