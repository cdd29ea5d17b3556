// The device information record and its two wire layouts (172 and 140 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 172 bytes, byte fields only, so the struct is the wire image.
struct LOCALSDK_DEVICE_INFO_V2 {
  uint8_t Head[4];          // 0, copied as is
  uint8_t Kind[2];          // 4, copied as is
  char Text6[32];           // 6
  char Text38[32];          // 38
  uint8_t VideoChnNum;      // 70: bound of every channel check
  uint8_t Byte71;           // 71
  uint8_t Byte72;           // 72
  uint8_t PlayBackChnNum;   // 73: channel count of the recorded playback manager
  uint8_t Byte74;           // 74
  uint8_t AlarmOutNum;      // 75: bound of the alarm-output operation
  uint8_t Byte76;           // 76
  char Text77[64];          // 77
  char DevId[17];           // 141: the device identifier; may fill all 17 bytes
  uint8_t maxchnum;         // 158: 64 marks the second protocol generation
  uint8_t Byte159;          // 159
  uint8_t Reserved160[12];  // 160, not filled from the older layout
};
static_assert(sizeof(LOCALSDK_DEVICE_INFO_V2) == 172, "device information wire size");

constexpr size_t LOCALSDK_DEVICE_INFO_V2_LEN = 172;
constexpr size_t LOCALSDK_DEVICE_INFO_V1_LEN = 140;

// Decodes a 1002 payload of either layout into out. Text fields are copied up
// to their terminator and end terminated inside their field, except DevId: a
// device may use all 17 bytes for its identifier, so DevId is kept whole and
// read through LocalSdkDeviceId. Returns 0, or -1009 for any other size (out
// untouched).
int LocalSdkDecodeDeviceInfo(const uint8_t* payload, size_t len, LOCALSDK_DEVICE_INFO_V2* out);

// Encodes the older 140-byte layout (used by simulators and tests).
void LocalSdkEncodeDeviceInfoV1(const LOCALSDK_DEVICE_INFO_V2& info, uint8_t* out140);

// The identifier as text (up to 17 characters), never reading past its field.
std::string LocalSdkDeviceId(const LOCALSDK_DEVICE_INFO_V2& info);

// Copies a text field of a device record: at most dstSize - 1 bytes, stopping at
// the source's terminator or at the end of its field; dst is zero-filled first.
void LocalSdkCopyText(char* dst, size_t dstSize, const char* src, size_t srcSize);
