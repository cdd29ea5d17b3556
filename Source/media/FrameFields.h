#pragma once

#include <cstdint>

#include "media/H264FrameInfo.h"

// Field helpers shared by both device frame formats.

// Little-endian reads from a byte span the caller has already bounded.
inline uint32_t ReadLE16(const uint8_t* b) {
  return b[0] | (b[1] << 8);
}
inline uint32_t ReadLE24(const uint8_t* b) {
  return b[0] | (b[1] << 8) | (uint32_t(b[2]) << 16);
}
inline uint32_t ReadLE32(const uint8_t* b) {
  return b[0] | (b[1] << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// The device's packed date and time word, unpacked as stored (year as a full year).
struct PackedDate {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};
PackedDate UnpackDeviceDate(uint32_t packed);

// Copies the unpacked fields into the frame record.
void SetFrameDate(H264_FRAME_INFO* frame, const PackedDate& d);

// Seconds since the epoch of a calendar time read as local time; the
// daylight-saving flag comes from the current local time. monthZeroBased is
// the struct tm month.
int64_t LocalSeconds(int year, int monthZeroBased, int day, int hour, int minute, int second);

// Sets the record's date fields (calendar month 1-12) from local seconds.
void SetFrameDateFromSeconds(H264_FRAME_INFO* frame, int64_t seconds);

// Audio sample rate of a device sample-rate code (8000 for unknown codes).
int SampleRateFromCode(int code);

// 8 bits per sample for the two 8-bit audio encode types, else 16.
int BitsPerSampleFromEncode(int encodeType);

// Narrows a 64-bit value into a record field, saturating instead of wrapping.
int32_t ClampToInt32(int64_t v);
