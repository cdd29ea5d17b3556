// The two protocol generations of the device application and the conversions
// between their record layouts.
//
// Generation 1 describes channel sets as 32-bit masks, generation 2 as 16-byte
// bit sets (bit i of the mask is bit i % 8 of byte i / 8). Converted records are
// built in a zero-filled block of the target size; only mapped fields are written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// 0 = first generation (default), 1 = second; moves from 0 to 1 only, when the
// device information reports maxchnum 64. Read by the receive thread.
extern std::atomic<int> g_LocalVersions;

constexpr size_t LOCALSDK_CHANSET_LEN = 16;
constexpr size_t LOCALSDK_LINKAGE_V1_LEN = 1552;
constexpr size_t LOCALSDK_LINKAGE_V2_LEN = 1880;

void LocalSdkMaskToSet(uint32_t mask, uint8_t* set16);
uint32_t LocalSdkSetToMask(const uint8_t* set16);  // keeps bits 0..31

// Alarm-linkage record, 1552 <-> 1880 bytes.
void LocalSdkLinkageToV2(const uint8_t* v1, uint8_t* v2);
void LocalSdkLinkageToV1(const uint8_t* v2, uint8_t* v1);

// A configuration made of a prefix, the linkage record and an optional tail
// (v1Len = prefix + 1552 + tail). Target blocks are zero-filled first.
void LocalSdkConfigToV2(size_t prefix, const uint8_t* v1, size_t v1Len, uint8_t* v2);
void LocalSdkConfigToV1(size_t prefix, const uint8_t* v2, size_t v2Len, uint8_t* v1);
constexpr size_t LocalSdkConfigV2Len(size_t v1Len) {
  return v1Len + LOCALSDK_LINKAGE_V2_LEN - LOCALSDK_LINKAGE_V1_LEN;
}

// Work state. Generation 1: 32 entries of 8 bytes, four masks, 4 bytes (276).
// Generation 2: n entries of 8 bytes then a 68-byte tail (four sets, 4 bytes).
constexpr size_t LOCALSDK_WORK_STATE_LEN = 276;
constexpr size_t LOCALSDK_WORK_STATE_TAIL_LEN = 68;
constexpr size_t LOCALSDK_WORK_STATE_ENTRY_LEN = 8;

struct LOCALSDK_WORK_STATE_V2 {
  uint8_t* pEntries;                           // caller's list of 8-byte entries
  uint8_t Tail[LOCALSDK_WORK_STATE_TAIL_LEN];  // four channel sets, 4 further bytes
  int capacity;                                // entries pEntries can take
  int count;                                   // entries written
};

// payload is a 276-byte generation-1 answer.
void LocalSdkWorkStateV1ToV2(const uint8_t* payload, LOCALSDK_WORK_STATE_V2* out);
// payload is a generation-2 answer of len >= 68 bytes.
void LocalSdkWorkStateV2ToV2(const uint8_t* payload, size_t len, LOCALSDK_WORK_STATE_V2* out);
void LocalSdkWorkStateV2ToV1(const uint8_t* payload, size_t len, uint8_t* out276);

// Configurations that exist in both generations: a prefix, the linkage record
// and a tail. The video-analysis answer always comes in the generation-1 layout.
struct LocalSdkGenConfig {
  uint16_t getRsp;
  uint16_t setReq;
  size_t prefix;
  size_t v1Len;
  bool answerAlwaysV1;
  size_t v2Len() const { return LocalSdkConfigV2Len(v1Len); }
};

// By get-response id or set-request id; null for any other id.
const LocalSdkGenConfig* LocalSdkFindGenConfig(uint16_t id);
