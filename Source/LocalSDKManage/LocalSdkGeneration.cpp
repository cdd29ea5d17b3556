/*
 * Converts records between the two protocol generations. A first-generation channel set is a
 * 32-bit little-endian mask, and a second-generation one is a 16-byte bitmap. The linkage block
 * inside some alarm configs grows and shifts to match. Config conversions split a record into
 * prefix, linkage block and tail, and convert only the middle. Work-state conversions move the
 * entry array and rebuild four channel sets plus 4 further bytes.
 */
#include "LocalSDKManage/LocalSdkGeneration.h"

#include <algorithm>
#include <cstring>

std::atomic<int> g_LocalVersions{0};

namespace {

// The value is read little-endian whatever the host byte order.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class Field { Set, Bytes };

// Linkage record map: generation-2 offset, generation-1 offset, kind, length
// (bytes for Bytes; a set is 16 bytes against a 4-byte mask).
struct LinkageField {
  size_t v2;
  size_t v1;
  Field kind;
  size_t len;
};

// Example: the second row copies 4 bytes from first-generation offset 4 to second-generation
// offset 16. Set rows ignore len.
constexpr LinkageField kLinkage[] = {
    {0, 0, Field::Set, 0},          {16, 4, Field::Bytes, 4},    {20, 8, Field::Set, 0},
    {36, 12, Field::Set, 0},        {52, 16, Field::Set, 0},     {68, 20, Field::Set, 0},
    {84, 24, Field::Bytes, 8},      {92, 32, Field::Bytes, 256}, {604, 288, Field::Bytes, 1176},
    {1780, 1464, Field::Bytes, 15}, {1795, 1480, Field::Set, 0}, {1811, 1484, Field::Bytes, 64},
    {1875, 1548, Field::Bytes, 1},
};

constexpr size_t kWorkStateEntries = 32;
constexpr size_t kWorkStateMasks = 256;  // four masks, then 4 further bytes
constexpr size_t kWorkStateExtra = 272;

}  // namespace

// Bit i lands in byte i/8 at bit i%8. Example: mask 0x0101 sets bit 0 of bytes 0 and 1, and bytes
// 4 to 15 stay zero.
void LocalSdkMaskToSet(uint32_t mask, uint8_t* set16) {
  std::memset(set16, 0, LOCALSDK_CHANSET_LEN);
  for (int i = 0; i < 32; ++i) {
    if (mask & (1u << i)) set16[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// This reverses LocalSdkMaskToSet; channels beyond the first 32 in the set are dropped.
uint32_t LocalSdkSetToMask(const uint8_t* set16) {
  return GetLe32(set16);
}

void LocalSdkLinkageToV2(const uint8_t* v1, uint8_t* v2) {
  // Zero-filling first leaves any gaps between mapped fields zero.
  std::memset(v2, 0, LOCALSDK_LINKAGE_V2_LEN);
  for (const LinkageField& f : kLinkage) {
    if (f.kind == Field::Set) {
      LocalSdkMaskToSet(GetLe32(v1 + f.v1), v2 + f.v2);
    } else {
      std::memcpy(v2 + f.v2, v1 + f.v1, f.len);
    }
  }
}

void LocalSdkLinkageToV1(const uint8_t* v2, uint8_t* v1) {
  std::memset(v1, 0, LOCALSDK_LINKAGE_V1_LEN);
  for (const LinkageField& f : kLinkage) {
    if (f.kind == Field::Set) {
      PutLe32(v1 + f.v1, LocalSdkSetToMask(v2 + f.v2));
    } else {
      std::memcpy(v1 + f.v1, v2 + f.v2, f.len);
    }
  }
}

void LocalSdkConfigToV2(size_t prefix, const uint8_t* v1, size_t v1Len, uint8_t* v2) {
  // tail is whatever follows the linkage block; v1Len must be at least prefix plus the V1 linkage
  // length, or the unsigned subtraction wraps.
  size_t tail = v1Len - prefix - LOCALSDK_LINKAGE_V1_LEN;
  std::memset(v2, 0, LocalSdkConfigV2Len(v1Len));
  std::memcpy(v2, v1, prefix);
  LocalSdkLinkageToV2(v1 + prefix, v2 + prefix);
  std::memcpy(v2 + prefix + LOCALSDK_LINKAGE_V2_LEN, v1 + prefix + LOCALSDK_LINKAGE_V1_LEN, tail);
}

void LocalSdkConfigToV1(size_t prefix, const uint8_t* v2, size_t v2Len, uint8_t* v1) {
  size_t tail = v2Len - prefix - LOCALSDK_LINKAGE_V2_LEN;
  std::memset(v1, 0, prefix + LOCALSDK_LINKAGE_V1_LEN + tail);
  std::memcpy(v1, v2, prefix);
  LocalSdkLinkageToV1(v2 + prefix, v1 + prefix);
  std::memcpy(v1 + prefix + LOCALSDK_LINKAGE_V1_LEN, v2 + prefix + LOCALSDK_LINKAGE_V2_LEN, tail);
}

void LocalSdkWorkStateV1ToV2(const uint8_t* payload, LOCALSDK_WORK_STATE_V2* out) {
  // The caller's capacity caps the copy, and a negative capacity counts as 0. The V1 layout holds
  // at most 32 entries.
  size_t n = std::min(kWorkStateEntries, static_cast<size_t>(std::max(out->capacity, 0)));
  if (out->pEntries && n > 0) std::memcpy(out->pEntries, payload, n * LOCALSDK_WORK_STATE_ENTRY_LEN);
  out->count = out->pEntries ? static_cast<int>(n) : 0;
  std::memset(out->Tail, 0, sizeof(out->Tail));
  // The four masks become the four 16-byte sets at the start of Tail, and the 4 extra bytes follow
  // them.
  for (size_t i = 0; i < 4; ++i) {
    LocalSdkMaskToSet(GetLe32(payload + kWorkStateMasks + 4 * i), out->Tail + LOCALSDK_CHANSET_LEN * i);
  }
  std::memcpy(out->Tail + 4 * LOCALSDK_CHANSET_LEN, payload + kWorkStateExtra, 4);
}

void LocalSdkWorkStateV2ToV2(const uint8_t* payload, size_t len, LOCALSDK_WORK_STATE_V2* out) {
  // len must be at least the tail length, which WorkState checks before calling.
  size_t entries = (len - LOCALSDK_WORK_STATE_TAIL_LEN) / LOCALSDK_WORK_STATE_ENTRY_LEN;
  size_t n = std::min(entries, static_cast<size_t>(std::max(out->capacity, 0)));
  if (out->pEntries && n > 0) std::memcpy(out->pEntries, payload, n * LOCALSDK_WORK_STATE_ENTRY_LEN);
  out->count = out->pEntries ? static_cast<int>(n) : 0;
  std::memcpy(out->Tail, payload + len - LOCALSDK_WORK_STATE_TAIL_LEN, LOCALSDK_WORK_STATE_TAIL_LEN);
}

void LocalSdkWorkStateV2ToV1(const uint8_t* payload, size_t len, uint8_t* out276) {
  std::memset(out276, 0, LOCALSDK_WORK_STATE_LEN);
  size_t entries = (len - LOCALSDK_WORK_STATE_TAIL_LEN) / LOCALSDK_WORK_STATE_ENTRY_LEN;
  // Entries beyond the 32 the V1 layout holds are dropped.
  size_t n = std::min(entries, kWorkStateEntries);
  std::memcpy(out276, payload, n * LOCALSDK_WORK_STATE_ENTRY_LEN);
  const uint8_t* tail = payload + len - LOCALSDK_WORK_STATE_TAIL_LEN;
  for (size_t i = 0; i < 4; ++i) {
    PutLe32(out276 + kWorkStateMasks + 4 * i, LocalSdkSetToMask(tail + LOCALSDK_CHANSET_LEN * i));
  }
  std::memcpy(out276 + kWorkStateExtra, tail + 4 * LOCALSDK_CHANSET_LEN, 4);
}

namespace {

constexpr LocalSdkGenConfig kGenConfigs[] = {
    {1059, 1233, 136, 1688, false},  // motion
    {1165, 1166, 8, 1560, false},    // video blind
    {1169, 1170, 4, 1556, false},    // video loss
    {1181, 1182, 8, 1560, false},    // alarm input
    {1189, 1190, 4, 1556, false},    // network alarm
    {2723, 2724, 4, 1824, true},     // video analysis
};

}  // namespace

// A linear search matching either id of a row; callers compare getRsp to tell an answer from a set
// request.
const LocalSdkGenConfig* LocalSdkFindGenConfig(uint16_t id) {
  for (const LocalSdkGenConfig& c : kGenConfigs) {
    if (c.getRsp == id || c.setReq == id) return &c;
  }
  return nullptr;
}
