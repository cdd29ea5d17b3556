/*
 * Converts device information between the 172-byte record and the 140-byte layout, and copies
 * bounded text out of fixed fields. Both directions copy the first 77 bytes as is and then move
 * the fields whose offsets differ, one by one.
 */
#include "LocalSDKManage/LocalSdkDeviceInfo.h"

#include <cstring>

#include "LocalSDKManage/LocalSdkWire.h"

namespace {

// Offsets that differ in the 140-byte layout; 0..76 are shared.
constexpr size_t kV1Text77 = 77;  // 32-byte text
constexpr size_t kV1DevId = 109;  // 17-byte text
constexpr size_t kV1MaxChNum = 126;
constexpr size_t kV1Byte127 = 127;
constexpr size_t kSharedBytes = 77;

// A terminator is forced into the last byte only when the field has none, so text that fills the
// field loses its last character.
void Terminate(char* field, size_t size) {
  if (memchr(field, 0, size) == nullptr) field[size - 1] = 0;
}

// The identifier field between layouts: every byte up to its terminator or
// the field's end, the rest zero. Both layouts give it the same 17 bytes.
void CopyDevId(char* dst, const char* src) {
  constexpr size_t kLen = sizeof(LOCALSDK_DEVICE_INFO_V2::DevId);
  std::memset(dst, 0, kLen);
  const void* end = memchr(src, 0, kLen);
  std::memcpy(dst, src, end ? static_cast<size_t>(static_cast<const char*>(end) - src) : kLen);
}

}  // namespace

void LocalSdkCopyText(char* dst, size_t dstSize, const char* src, size_t srcSize) {
  if (dstSize == 0) return;
  std::memset(dst, 0, dstSize);
  const void* end = memchr(src, 0, srcSize);
  size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - src) : srcSize;
  // This leaves room for the terminator that the memset already wrote.
  if (n > dstSize - 1) n = dstSize - 1;
  std::memcpy(dst, src, n);
}

int LocalSdkDecodeDeviceInfo(const uint8_t* payload, size_t len, LOCALSDK_DEVICE_INFO_V2* out) {
  LOCALSDK_DEVICE_INFO_V2 info;
  std::memset(&info, 0, sizeof(info));
  if (len == LOCALSDK_DEVICE_INFO_V2_LEN) {
    // The 172-byte image is taken whole; only the three text fields are terminated, and DevId
    // stays as sent.
    std::memcpy(&info, payload, sizeof(info));
    Terminate(info.Text6, sizeof(info.Text6));
    Terminate(info.Text38, sizeof(info.Text38));
    Terminate(info.Text77, sizeof(info.Text77));
  } else if (len == LOCALSDK_DEVICE_INFO_V1_LEN) {
    std::memcpy(&info, payload, kSharedBytes);
    const char* text = reinterpret_cast<const char*>(payload);
    // Text6 and Text38 came in with the shared bytes; copying them again bounds and terminates
    // them inside their fields.
    LocalSdkCopyText(info.Text6, sizeof(info.Text6), text + 6, 32);
    LocalSdkCopyText(info.Text38, sizeof(info.Text38), text + 38, 32);
    LocalSdkCopyText(info.Text77, sizeof(info.Text77), text + kV1Text77, 32);
    CopyDevId(info.DevId, text + kV1DevId);
    info.maxchnum = payload[kV1MaxChNum];
    info.Byte159 = payload[kV1Byte127];
  } else {
    return LOCALSDK_ERR_SIZE;
  }
  *out = info;
  return 0;
}

void LocalSdkEncodeDeviceInfoV1(const LOCALSDK_DEVICE_INFO_V2& info, uint8_t* out140) {
  std::memset(out140, 0, LOCALSDK_DEVICE_INFO_V1_LEN);
  std::memcpy(out140, &info, kSharedBytes);
  char* text = reinterpret_cast<char*>(out140);
  // Text77 holds 64 bytes in the record but only 32 here, so at most 31 characters survive.
  LocalSdkCopyText(text + kV1Text77, 32, info.Text77, sizeof(info.Text77));
  CopyDevId(text + kV1DevId, info.DevId);
  out140[kV1MaxChNum] = info.maxchnum;
  out140[kV1Byte127] = info.Byte159;
}

std::string LocalSdkDeviceId(const LOCALSDK_DEVICE_INFO_V2& info) {
  const void* end = memchr(info.DevId, 0, sizeof(info.DevId));
  size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - info.DevId) : sizeof(info.DevId);
  return std::string(info.DevId, n);
}
