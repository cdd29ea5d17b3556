/*
 * Decodes the device's packed date word, converts between calendar fields and local epoch seconds
 * for frame records, and maps audio codes and 64-bit values into record fields. The I-frame path
 * uses UnpackDeviceDate, SetFrameDate and LocalSeconds; frames timed from a running clock use
 * SetFrameDateFromSeconds.
 */
#include "media/FrameFields.h"

#include <climits>
#include <ctime>

PackedDate UnpackDeviceDate(uint32_t packed) {
  PackedDate d;
  // Bits 0-5 second, 6-11 minute, 12-16 hour, 17-21 day, 22-25 month, 26-31 years after 2000.
  // Nothing is range-checked, so a second can read as high as 63.
  d.second = packed & 0x3F;
  d.minute = (packed >> 6) & 0x3F;
  d.hour = (packed >> 12) & 0x1F;
  d.day = (packed >> 17) & 0x1F;
  d.month = (packed >> 22) & 0x0F;
  d.year = 2000 + static_cast<int>(packed >> 26);
  return d;
}

void SetFrameDate(H264_FRAME_INFO* frame, const PackedDate& d) {
  frame->year = d.year;
  frame->month = d.month;
  frame->day = d.day;
  frame->hour = d.hour;
  frame->minute = d.minute;
  frame->second = d.second;
}

int64_t LocalSeconds(int year, int monthZeroBased, int day, int hour, int minute, int second) {
  // Starting from the current local time fills tm_isdst and the remaining fields before mktime.
  // mktime rolls out-of-range fields over (second 63 moves into the next minute) and returns -1
  // when it cannot convert.
  time_t now = time(nullptr);
  struct tm t;
  if (localtime_r(&now, &t) == nullptr) return -1;
  t.tm_year = year - 1900;
  t.tm_mon = monthZeroBased;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(mktime(&t));
}

void SetFrameDateFromSeconds(H264_FRAME_INFO* frame, int64_t seconds) {
  time_t s = static_cast<time_t>(seconds);
  struct tm t;
  // On failure the record keeps the date fields of its previous use.
  if (localtime_r(&s, &t) == nullptr) return;
  frame->year = t.tm_year + 1900;
  frame->month = t.tm_mon + 1;
  frame->day = t.tm_mday;
  frame->hour = t.tm_hour;
  frame->minute = t.tm_min;
  frame->second = t.tm_sec;
}

namespace {
struct RateCode {
  int code;
  int rate;
};
constexpr RateCode kSampleRates[] = {
    {1, 4000}, {2, 8000}, {3, 11025}, {4, 16000}, {5, 20000}, {6, 22050}, {7, 32000}, {8, 44100}, {9, 48000},
};
}  // namespace

int SampleRateFromCode(int code) {
  for (const RateCode& r : kSampleRates)
    if (r.code == code) return r.rate;
  // Unknown codes, including 0, fall back to 8000.
  return 8000;
}

int BitsPerSampleFromEncode(int encodeType) {
  return (encodeType == 7 || encodeType == 30) ? 8 : 16;
}

int32_t ClampToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}
