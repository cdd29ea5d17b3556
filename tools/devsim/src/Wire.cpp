/*
 * Serialises message headers and payloads into a little-endian wire layout and reassembles whole
 * messages from a byte stream. EncodeMessage fills dataLen from the payload length before writing
 * the header. MessageReader collects bytes through Feed and hands out complete messages through
 * Next. Between calls it keeps a read offset into a single buffer instead of erasing the buffer
 * after every message.
 */
#include "Wire.h"

#include <cstring>

namespace devsim {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void EncodeHeader(const MsgHeader& h, uint8_t* out) {
  // No field writes bytes 4-7, so clearing the whole header first keeps them at zero.
  std::memset(out, 0, kHeaderLen);
  out[0] = h.flag;
  out[1] = h.version;
  // The signed result is stored as its 16-bit two's-complement pattern; DecodeHeader casts it back
  // to int16_t.
  PutU16(out + 2, static_cast<uint16_t>(h.result));
  PutU32(out + 8, h.sequence);
  out[12] = h.channel;
  out[13] = h.stream;
  PutU16(out + 14, h.id);
  PutU32(out + 16, h.dataLen);
}

MsgHeader DecodeHeader(const uint8_t* in) {
  MsgHeader h;
  h.flag = in[0];
  h.version = in[1];
  h.result = static_cast<int16_t>(GetU16(in + 2));
  h.sequence = GetU32(in + 8);
  h.channel = in[12];
  h.stream = in[13];
  h.id = GetU16(in + 14);
  h.dataLen = GetU32(in + 16);
  return h;
}

std::vector<uint8_t> EncodeMessage(MsgHeader header, const uint8_t* payload, size_t len) {
  header.dataLen = static_cast<uint32_t>(len);
  std::vector<uint8_t> out(kHeaderLen + len);
  EncodeHeader(header, out.data());
  if (len > 0) std::memcpy(out.data() + kHeaderLen, payload, len);
  return out;
}

void MessageReader::Feed(const uint8_t* data, size_t len) {
  // Once every held byte has been consumed, the buffer is reused from the start instead of
  // growing.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
}

bool MessageReader::Next(Message* out) {
  const size_t held = buf_.size() - pos_;
  if (held < kHeaderLen) return false;
  const MsgHeader h = DecodeHeader(buf_.data() + pos_);
  // A bad header discards everything held, including any bytes after it, because no boundary to
  // resynchronise on is known.
  if (h.flag != 0xFF || h.dataLen > kMaxPayload) {
    ++corrupt_;
    buf_.clear();
    pos_ = 0;
    return false;
  }
  // The header is valid but the payload has not fully arrived; pos_ stays where it is, so the same
  // header is decoded again after the next Feed.
  if (held < kHeaderLen + h.dataLen) return false;
  out->header = h;
  const uint8_t* p = buf_.data() + pos_ + kHeaderLen;
  out->payload.assign(p, p + h.dataLen);
  pos_ += kHeaderLen + h.dataLen;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return true;
}

}  // namespace devsim
