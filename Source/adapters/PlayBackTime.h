#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/PlayBackLogic.h"

// The playback adapter's arithmetic: viewer time texts, the device's time
// blocks and file records, recorded intervals per day, frame pacing and the
// speed factor. Pure functions.

struct RecordTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "YYYY?MM?DD?hh?mm?ss": exactly 19 characters, any single separator
// characters, digits in every field and a date that exists (1..12 months,
// the month's days with leap years, 0..23 hours, 0..59 minutes and seconds).
bool ParseTimeText(const std::string& text, RecordTime* out);

// Seconds since 1970-01-01 00:00:00 of the calendar (no time zone), for
// ordering moments. A scale of 30-day months would put the 31st of a month
// on the 1st of the next, and 32 bits would wrap for real years.
int64_t LinearTime(const RecordTime& t);

// A time block of a device record: 8 words, year, month, day, (unused),
// hour, minute, second, (unused). Put leaves the unused words alone.
constexpr size_t kTimeBlockLen = 32;
void PutTimeBlock(uint8_t* block, const RecordTime& t);
RecordTime GetTimeBlock(const uint8_t* block);

// The 200-byte file record of the device's file search.
constexpr size_t kFileRecordLen = 200;
constexpr size_t kFileNameOffset = 8;
constexpr size_t kFileNameLen = 128;
constexpr size_t kFileStartOffset = 136;
constexpr size_t kFileEndOffset = 168;
// The file name text, never past its field.
std::string FileRecordName(const uint8_t* rec);

// The 72-byte file search query: channel, 5, start block, end block. The
// start block's minute word is 1, as the device expects.
constexpr size_t kSearchQueryLen = 72;
void BuildSearchQuery(uint8_t (&query)[kSearchQueryLen], int channel, const RecordTime& start,
                      const RecordTime& end);

// Adds a recording's interval(s) in minutes of the day under "YYYY-MM-DD"
// keys; a recording over midnight is split at 23:59:59 / 00:00:00. Pairs
// whose ends fall into the same minute are not added.
void AddRecordInterval(RecordMap& result, const RecordTime& start, const RecordTime& end);

// True when the moment lies strictly inside the recording.
bool RecordContains(const RecordTime& start, const RecordTime& end, const RecordTime& moment);

// Pause before a recorded frame: speed x 1000 / frameRate ms, truncated. A
// frame rate of 0 or less counts as 25; the result is within 0..kMaxPauseMs.
constexpr int kMaxPauseMs = 8000;
constexpr int kDefaultFrameRate = 25;
int PacingPauseMs(double speed, int frameRate);

// The speed factor scales the pause: halving plays faster, doubling slower,
// between 0.0625 and 8.
constexpr double kMinSpeed = 0.0625;
constexpr double kMaxSpeed = 8.0;
double SpeedUpFactor(double speed);
double SlowDownFactor(double speed);
