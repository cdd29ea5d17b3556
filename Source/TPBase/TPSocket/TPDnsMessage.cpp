#include "TPBase/TPSocket/TPDnsMessage.h"

#include <cstring>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;  // length bytes and label text, terminator included
constexpr size_t kMaxLabel = 63;
// A 255-byte name has at most 127 labels, so a legitimate name never needs
// more jumps than that.
constexpr int kMaxJumps = 127;
constexpr size_t kRecordFixed = 10;  // type, class, time-to-live, data length

uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Walks the name starting at pos and returns the offset just past it in the
// message (a compression pointer ends the name in place), or -1 when the name
// leaves the message, uses a reserved label type, grows past 255 bytes, or
// its pointers do not lead strictly backwards within the jump budget. The
// backward rule alone forbids self-pointers; the budget and the length limit
// stop loops that re-enter through labels.
long SkipName(const uint8_t* data, size_t len, size_t pos) {
  size_t p = pos;
  size_t end = 0;
  bool jumped = false;
  int jumps = 0;
  size_t wire = 0;
  for (;;) {
    if (p >= len) return -1;
    const uint8_t b = data[p];
    if (b == 0) {
      if (!jumped) end = p + 1;
      return static_cast<long>(end);
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= len) return -1;
      const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | data[p + 1];
      if (!jumped) end = p + 2;
      jumped = true;
      if (target >= p || ++jumps > kMaxJumps) return -1;
      p = target;
      continue;
    }
    if ((b & 0xC0) != 0) return -1;
    wire += 1 + static_cast<size_t>(b);
    if (wire >= kMaxNameWire) return -1;
    if (b > len - p - 1) return -1;
    p += 1 + static_cast<size_t>(b);
  }
}

}  // namespace

int tp_dns_build_query(uint8_t* buf, size_t cap, uint16_t id, const char* host) {
  if (buf == nullptr || host == nullptr || cap < kHeaderSize) return -1;
  std::memset(buf, 0, kHeaderSize);
  buf[0] = static_cast<uint8_t>(id >> 8);
  buf[1] = static_cast<uint8_t>(id & 0xFF);
  buf[2] = 0x01;  // recursion desired, nothing else
  buf[5] = 1;     // one question

  size_t labelStart = kHeaderSize;
  size_t pos = labelStart + 1;
  size_t labelLen = 0;
  for (const char* c = host; *c != '\0'; ++c) {
    if (*c == '\\') continue;
    if (*c == '.') {
      if (labelLen == 0) return -1;
      buf[labelStart] = static_cast<uint8_t>(labelLen);
      labelStart = pos;
      pos = labelStart + 1;
      labelLen = 0;
      continue;
    }
    if (labelLen == kMaxLabel || pos >= cap || pos - kHeaderSize >= kMaxNameWire) return -1;
    buf[pos++] = static_cast<uint8_t>(*c);
    ++labelLen;
  }
  if (labelLen == 0) {
    // Empty name, or a trailing dot: the reserved length byte becomes the end.
    if (labelStart == kHeaderSize) return -1;
    pos = labelStart;
  } else {
    buf[labelStart] = static_cast<uint8_t>(labelLen);
  }
  if (pos >= cap) return -1;
  buf[pos++] = 0;
  if (pos - kHeaderSize > kMaxNameWire || cap - pos < 4) return -1;
  buf[pos++] = 0;
  buf[pos++] = 1;  // type A
  buf[pos++] = 0;
  buf[pos++] = 1;  // class IN
  return static_cast<int>(pos);
}

int tp_dns_parse_answer(const uint8_t* data, size_t len, uint16_t id, uint32_t* addrOut) {
  if (data == nullptr || addrOut == nullptr || len < kHeaderSize) return -1;
  if (ReadU16(data) != id) return -1;
  if ((data[3] & 0x0F) != 0) return -1;
  const bool truncated = (data[2] & 0x02) != 0;
  const unsigned questions = ReadU16(data + 4);
  const unsigned answers = ReadU16(data + 6);

  size_t pos = kHeaderSize;
  for (unsigned i = 0; i < questions; ++i) {
    const long next = SkipName(data, len, pos);
    if (next < 0 || len - static_cast<size_t>(next) < 4) return -1;
    pos = static_cast<size_t>(next) + 4;
  }

  bool found = false;
  uint32_t addr = 0;
  for (unsigned i = 0; i < answers; ++i) {
    const long name = SkipName(data, len, pos);
    bool whole = name >= 0 && len - static_cast<size_t>(name) >= kRecordFixed;
    size_t dataLen = 0;
    if (whole) {
      const size_t fixed = static_cast<size_t>(name);
      dataLen = ReadU16(data + fixed + 8);
      whole = dataLen <= len - fixed - kRecordFixed;
    }
    if (!whole) {
      // A cut-off tail of a truncated answer leaves the earlier records usable.
      if (i > 0 && truncated) break;
      return -1;
    }
    const size_t rdata = static_cast<size_t>(name) + kRecordFixed;
    if (dataLen == 4) {
      std::memcpy(&addr, data + rdata, 4);
      found = true;
    }
    pos = rdata + dataLen;
  }
  if (!found) return -1;
  *addrOut = addr;
  return 0;
}
