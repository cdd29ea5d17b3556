/*
 * Converts between the viewer's time texts, the device's little-endian time blocks and file
 * records, and per-day minute intervals of recordings, and works out frame pacing and speed steps.
 * ParseTimeText and AddRecordInterval pass every time through IsValidTime, so DateKey, DaysInMonth
 * and the minute arithmetic only see real calendar values. LinearTime turns a RecordTime into one
 * ordered count of seconds, which RecordContains compares. No function keeps state between calls.
 */
#include "adapters/PlayBackTime.h"

#include <cstdio>
#include <cstring>

#include "adapters/RecordWords.h"

namespace {

// Reads `digits` decimal digits at pos; false when any is not a digit.
bool Digits(const std::string& text, size_t pos, size_t digits, int* out) {
  int v = 0;
  // The caller must keep pos + digits inside text; ParseTimeText checks the length first. For
  // "0307" the loop builds 0, 3, 30, 307.
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) {
  // Centuries are leap years only when divisible by 400: 1900 is not, 2000 is.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; IsValidTime checks the month before calling, so the table index stays in
  // range.
  return (m == 2 && LeapYear(y)) ? 29 : kDays[m - 1];
}

std::string DateKey(const RecordTime& t) {
  char key[64];
  // Zero padding makes the keys sort as text in date order.
  snprintf(key, sizeof(key), "%04d-%02d-%02d", t.year, t.month, t.day);
  return key;
}

// A calendar time the day intervals can be built from; the device's record
// words are untrusted and may hold anything.
bool IsValidTime(const RecordTime& t) {
  // Keeping the year within 0..9999 makes DateKey's %04d field exactly four characters.
  if (t.year < 0 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// Pairs are minutes of the day, so 10:15:30 is stored as 615. Only hour and minute are compared,
// so 10:15:05 to 10:15:50 adds nothing.
void AddPair(RecordMap& result, const std::string& key, const RecordTime& from, const RecordTime& to) {
  if (from.hour == to.hour && from.minute == to.minute) return;
  result[key].emplace_back(from.hour * 60 + from.minute, to.hour * 60 + to.minute);
}

}  // namespace

bool ParseTimeText(const std::string& text, RecordTime* out) {
  // Only the digit positions are read; characters 4, 7, 10, 13 and 16 may be anything.
  if (out == nullptr || text.size() != 19) return false;
  RecordTime t;
  if (!Digits(text, 0, 4, &t.year) || !Digits(text, 5, 2, &t.month) || !Digits(text, 8, 2, &t.day) ||
      !Digits(text, 11, 2, &t.hour) || !Digits(text, 14, 2, &t.minute) || !Digits(text, 17, 2, &t.second))
    return false;
  // On any failure *out is left unchanged.
  if (!IsValidTime(t)) return false;
  *out = t;
  return true;
}

int64_t LinearTime(const RecordTime& t) {
  // Days since 1970-01-01 of the proleptic Gregorian calendar.
  int64_t y = int64_t{t.year} - (t.month <= 2 ? 1 : 0);
  // Floor division, so negative years land in the era below.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t m = t.month;
  // Day of the year from March 1: March gives 0, January (m=1) gives (153*10+2)/5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 day 0: y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 = 719468.
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

void PutTimeBlock(uint8_t* block, const RecordTime& t) {
  // Words at offsets 12 and 28 are not written; BuildSearchQuery zeroes the whole query first.
  PutLe32(block, 0, t.year);
  PutLe32(block, 4, t.month);
  PutLe32(block, 8, t.day);
  PutLe32(block, 16, t.hour);
  PutLe32(block, 20, t.minute);
  PutLe32(block, 24, t.second);
}

RecordTime GetTimeBlock(const uint8_t* block) {
  RecordTime t;
  // No range check here; AddRecordInterval rejects impossible values.
  t.year = GetLe32(block, 0);
  t.month = GetLe32(block, 4);
  t.day = GetLe32(block, 8);
  t.hour = GetLe32(block, 16);
  t.minute = GetLe32(block, 20);
  t.second = GetLe32(block, 24);
  return t;
}

std::string FileRecordName(const uint8_t* rec) {
  const char* name = reinterpret_cast<const char*>(rec + kFileNameOffset);
  // strnlen stops at kFileNameLen, so a field without a terminator gives at most 128 characters.
  return std::string(name, strnlen(name, kFileNameLen));
}

void BuildSearchQuery(uint8_t (&query)[kSearchQueryLen], int channel, const RecordTime& start,
                      const RecordTime& end) {
  memset(query, 0, sizeof(query));
  PutLe32(query, 0, channel);
  // Blocks at 8 and 40, 32 bytes each, end exactly at kSearchQueryLen (72).
  PutLe32(query, 4, 5);
  RecordTime from = start;
  // Only the copy is changed; the caller's start keeps its minute.
  from.minute = 1;
  PutTimeBlock(query + 8, from);
  PutTimeBlock(query + 40, end);
}

void AddRecordInterval(RecordMap& result, const RecordTime& start, const RecordTime& end) {
  if (!IsValidTime(start) || !IsValidTime(end)) return;
  std::string startKey = DateKey(start);
  std::string endKey = DateKey(end);
  // Example: 23:30:00 on day A to 00:45:00 on day B adds (1410, 1439) under A and (0, 45) under B.
  if (startKey == endKey) {
    AddPair(result, startKey, start, end);
    return;
  }
  RecordTime lastSecond = start;
  lastSecond.hour = 23;
  lastSecond.minute = 59;
  lastSecond.second = 59;
  RecordTime midnight = end;
  midnight.hour = 0;
  midnight.minute = 0;
  midnight.second = 0;
  AddPair(result, startKey, start, lastSecond);
  AddPair(result, endKey, midnight, end);
}

bool RecordContains(const RecordTime& start, const RecordTime& end, const RecordTime& moment) {
  int64_t at = LinearTime(moment);
  // Strict on both ends: a moment equal to start or end counts as outside.
  return LinearTime(start) < at && at < LinearTime(end);
}

int PacingPauseMs(double speed, int frameRate) {
  if (frameRate <= 0) frameRate = kDefaultFrameRate;
  // Speed 1 at 25 fps gives 40 ms; speed 8 at 1 fps gives 8000, the cap.
  double ms = speed * 1000.0 / frameRate;
  // A NaN fails every comparison, so this also catches it.
  if (!(ms >= 0.0)) return 0;  // negative or not a number
  if (ms > kMaxPauseMs) return kMaxPauseMs;
  return static_cast<int>(ms);
}

double SpeedUpFactor(double speed) {
  // Halves only while above the minimum: 0.125 becomes 0.0625, which then stays.
  return speed > kMinSpeed ? speed * 0.5 : speed;
}

double SlowDownFactor(double speed) {
  // Doubles only while below the maximum: 4 becomes 8, which then stays.
  return speed < kMaxSpeed ? speed * 2 : speed;
}
