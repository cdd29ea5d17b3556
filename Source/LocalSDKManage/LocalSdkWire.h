// LocalSDK message header: the one place that encodes and decodes it.
//
// Every message on every LocalSDK connection is a 20-byte header followed by
// DataLen payload bytes; all integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LOCALSDK_HEAD_LEN = 20;
// One connection's reassembly buffer; a message must fit it whole.
constexpr int LOCALSDK_BUF_LEN = 65536;
constexpr uint32_t LOCALSDK_MAX_DATA_LEN = LOCALSDK_BUF_LEN - LOCALSDK_HEAD_LEN;

constexpr uint8_t LOCALSDK_HEAD_FLAG = 0xFF;
constexpr uint8_t LOCALSDK_PROTO_VERSION = 0x01;

// Result codes of the manager's operations (besides a device result passed through).
constexpr int LOCALSDK_ERR_INDEX = -1001;
constexpr int LOCALSDK_ERR_NOT_STARTED = -1003;
constexpr int LOCALSDK_ERR_ARG = -1004;
constexpr int LOCALSDK_ERR_TIMEOUT = -1005;
constexpr int LOCALSDK_ERR_NO_SLOT = -1007;
constexpr int LOCALSDK_ERR_SIZE = -1009;
constexpr int LOCALSDK_ERR_SIZE2 = -1013;
constexpr int LOCALSDK_ERR_FILE = -1015;

struct LocalSdkHeader {
  uint8_t HeadFlag = LOCALSDK_HEAD_FLAG;
  uint8_t ProtoVersion = LOCALSDK_PROTO_VERSION;
  int16_t Result = 0;
  uint32_t Sequence = 0;
  uint8_t Channel = 0;
  uint8_t Stream = 0;
  uint16_t MsgId = 0;
  uint32_t DataLen = 0;
};

// Request header: flag, version, id, length, channel and sequence set; all else zero.
LocalSdkHeader LocalSdkRequestHeader(uint16_t msgId, uint32_t dataLen, uint8_t channel, uint32_t sequence);

// Writes the 20 header bytes to out (reserved bytes 4..7 zero).
void LocalSdkEncodeHeader(const LocalSdkHeader& head, uint8_t* out);

// Reads the 20 header bytes at in; never fails (validity is the reader's call).
LocalSdkHeader LocalSdkDecodeHeader(const uint8_t* in);

// A received header is usable when its flag is 0xFF and the message fits one buffer.
bool LocalSdkHeaderValid(const LocalSdkHeader& head);
