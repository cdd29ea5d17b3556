/*
 * Encodes and decodes the 20-byte header one byte at a time in little-endian order, so host byte
 * order and struct layout play no part. It also checks a received header's flag and length.
 */
#include "LocalSDKManage/LocalSdkWire.h"

#include <cstring>

namespace {

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  // Example: 0x12345678 is written as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

LocalSdkHeader LocalSdkRequestHeader(uint16_t msgId, uint32_t dataLen, uint8_t channel, uint32_t sequence) {
  LocalSdkHeader head;
  head.MsgId = msgId;
  head.DataLen = dataLen;
  head.Channel = channel;
  head.Sequence = sequence;
  return head;
}

void LocalSdkEncodeHeader(const LocalSdkHeader& head, uint8_t* out) {
  // Zeroing first leaves the reserved bytes 4..7 and any unset field zero.
  std::memset(out, 0, LOCALSDK_HEAD_LEN);
  out[0] = head.HeadFlag;
  out[1] = head.ProtoVersion;
  PutLe16(out + 2, static_cast<uint16_t>(head.Result));
  PutLe32(out + 8, head.Sequence);
  out[12] = head.Channel;
  out[13] = head.Stream;
  PutLe16(out + 14, head.MsgId);
  PutLe32(out + 16, head.DataLen);
}

LocalSdkHeader LocalSdkDecodeHeader(const uint8_t* in) {
  LocalSdkHeader head;
  head.HeadFlag = in[0];
  head.ProtoVersion = in[1];
  // The 16-bit field is read back as signed, so bytes FF FF give Result -1.
  head.Result = static_cast<int16_t>(GetLe16(in + 2));
  head.Sequence = GetLe32(in + 8);
  head.Channel = in[12];
  head.Stream = in[13];
  head.MsgId = GetLe16(in + 14);
  head.DataLen = GetLe32(in + 16);
  return head;
}

bool LocalSdkHeaderValid(const LocalSdkHeader& head) {
  // The length bound keeps 20 + DataLen within 65536 bytes. For example, 65516 is accepted and
  // 65517 is refused.
  return head.HeadFlag == LOCALSDK_HEAD_FLAG && head.DataLen <= LOCALSDK_MAX_DATA_LEN;
}
