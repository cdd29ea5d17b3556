#pragma once

#include <cstdint>

// What a chunk's first bytes reveal about the device's stream format.
struct StreamFormatScan {
  bool tqav = false;         // a "TQAV" header with a valid checksum
  bool startCode = false;    // a start-code frame header
  bool provisional = false;  // 00 00 01 F0: start-code format, not yet certain
  bool unsupported = false;  // a format the agent does not carry
};

// Scans a chunk for format signatures. A signature found past the first
// 51,200 bytes, an AVI header or confirmed ASF media ends the scan early.
StreamFormatScan ScanStreamFormat(const uint8_t* data, int len);
