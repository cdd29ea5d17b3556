/*
 * Checks the plain helpers behind playback. These cover parsing of 19-character time texts, the
 * linear second count of a calendar time, little-endian time blocks, file records and search
 * queries, splitting a record into per-day minute intervals, strict seek matching, and the pacing
 * and speed-factor arithmetic. Table cases run under SCOPED_TRACE, so a failure names its input.
 */
#include "adapters/PlayBackTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "adapters/RecordWords.h"

namespace {

RecordTime T(int y, int mo, int d, int h, int mi, int s) {
  RecordTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

// Compares all six fields, since these tests check field values without relying on an equality
// operator for RecordTime.
bool Same(const RecordTime& a, const RecordTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

}  // namespace

TEST(PlayBackTime, TimeTexts) {
  struct Case {
    const char* text;
    bool ok;
    RecordTime t;
  };
  // A text must have exactly 19 characters, digits in every field position and any separators, and
  // must be a real date and time. 2016 and 2000 are leap years; 2015 and 1900 are not.
  const Case cases[] = {
      {"2015-06-01 12:34:56", true, T(2015, 6, 1, 12, 34, 56)},
      {"2015/06/01T00:00:00", true, T(2015, 6, 1, 0, 0, 0)},  // any separators
      {"2016-02-29 23:59:59", true, T(2016, 2, 29, 23, 59, 59)},
      {"2000-02-29 00:00:00", true, T(2000, 2, 29, 0, 0, 0)},
      {"2015-6-01 12:34:56", false, {}},    // 18 characters
      {"2015-06-01 12:34:566", false, {}},  // 20 characters
      {"", false, {}},
      {"2015-0a-01 12:34:56", false, {}},  // non-digit field
      {"2015-06-01 1 :34:56", false, {}},
      {"-015-06-01 12:34:56", false, {}},
      {"2015-13-01 12:34:56", false, {}},  // impossible dates and times
      {"2015-00-01 12:34:56", false, {}},
      {"2015-06-00 12:34:56", false, {}},
      {"2015-06-31 12:34:56", false, {}},
      {"2015-02-29 12:34:56", false, {}},
      {"1900-02-29 12:34:56", false, {}},
      {"2015-06-01 24:00:00", false, {}},
      {"2015-06-01 12:60:00", false, {}},
      {"2015-06-01 12:00:60", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A sentinel value shows that a rejected text leaves the output untouched.
    RecordTime t = T(1, 1, 1, 1, 1, 1);
    EXPECT_EQ(ParseTimeText(c.text, &t), c.ok);
    if (c.ok)
      EXPECT_TRUE(Same(t, c.t));
    else
      EXPECT_TRUE(Same(t, T(1, 1, 1, 1, 1, 1)));  // untouched
  }
}

TEST(PlayBackTime, LinearTimeOrdersRealDates) {
  EXPECT_EQ(LinearTime(T(1970, 1, 1, 0, 0, 0)), 0);
  // These are the usual seconds since 1970-01-01. 2208988800 exceeds 2^31 = 2147483648, so the
  // result must not be held in a 32-bit signed value.
  EXPECT_EQ(LinearTime(T(2015, 6, 1, 12, 34, 56)), 1433162096);
  EXPECT_EQ(LinearTime(T(2040, 1, 1, 0, 0, 0)), 2208988800);  // beyond 31 bits
  // The 31st of a month comes a day before the 1st of the next.
  EXPECT_EQ(LinearTime(T(2015, 2, 1, 0, 0, 0)) - LinearTime(T(2015, 1, 31, 0, 0, 0)), 86400);
  EXPECT_EQ(LinearTime(T(2016, 3, 1, 0, 0, 0)) - LinearTime(T(2016, 2, 29, 0, 0, 0)), 86400);
  EXPECT_LT(LinearTime(T(2015, 12, 31, 23, 59, 59)), LinearTime(T(2016, 1, 1, 0, 0, 0)));
}

TEST(PlayBackTime, TimeBlocksAndFileRecords) {
  uint8_t rec[kFileRecordLen];
  memset(rec, 0xEE, sizeof(rec));
  // The time block fills the words at offsets 0, 4 and 8 and at 16, 20 and 24; the words at 12 and
  // 28 stay 0xEE.
  PutTimeBlock(rec + kFileStartOffset, T(2015, 6, 1, 12, 34, 56));
  EXPECT_EQ(GetLe32(rec, kFileStartOffset + 0), 2015);
  EXPECT_EQ(GetLe32(rec, kFileStartOffset + 12), int32_t(0xEEEEEEEE));  // unused words untouched
  EXPECT_EQ(GetLe32(rec, kFileStartOffset + 16), 12);
  EXPECT_EQ(GetLe32(rec, kFileStartOffset + 28), int32_t(0xEEEEEEEE));
  EXPECT_TRUE(Same(GetTimeBlock(rec + kFileStartOffset), T(2015, 6, 1, 12, 34, 56)));

  // A name without terminator stops at its field's end.
  EXPECT_EQ(FileRecordName(rec).size(), kFileNameLen);
  // The copied 14 bytes include the terminator, so the name ends there.
  memcpy(rec + kFileNameOffset, "/idea0/a.h264", 14);
  EXPECT_EQ(FileRecordName(rec), "/idea0/a.h264");

  uint8_t query[kSearchQueryLen];
  memset(query, 0xEE, sizeof(query));
  // The query takes the channel in word 0, 5 in word 4, and time blocks at offsets 8 and 40; the
  // minute word of the start block is set to 1. Every word the blocks do not use is zeroed, unlike
  // PutTimeBlock alone.
  BuildSearchQuery(query, 3, T(2015, 6, 1, 12, 34, 56), T(2015, 6, 2, 1, 2, 3));
  EXPECT_EQ(GetLe32(query, 0), 3);
  EXPECT_EQ(GetLe32(query, 4), 5);
  EXPECT_TRUE(Same(GetTimeBlock(query + 8), T(2015, 6, 1, 12, 1, 56)));  // minute word 1
  EXPECT_TRUE(Same(GetTimeBlock(query + 40), T(2015, 6, 2, 1, 2, 3)));
  EXPECT_EQ(GetLe32(query, 8 + 12), 0);  // the rest is zero
  EXPECT_EQ(GetLe32(query, 40 + 28), 0);
}

TEST(PlayBackTime, DayIntervals) {
  RecordMap map;
  // The midnight crossing is split into 1410 to 1439 on the 1st and 0 to 10 on the 2nd. 09:15:00
  // to 10:45:30 gives 555 to 645, and the seconds are dropped.
  AddRecordInterval(map, T(2015, 6, 1, 23, 30, 0), T(2015, 6, 2, 0, 10, 0));
  AddRecordInterval(map, T(2015, 6, 1, 8, 0, 5), T(2015, 6, 1, 8, 0, 59));  // same minute: nothing
  AddRecordInterval(map, T(2015, 6, 1, 9, 15, 0), T(2015, 6, 1, 10, 45, 30));
  AddRecordInterval(map, T(2015, 5, 31, 23, 59, 10), T(2015, 6, 1, 0, 0, 20));  // both halves in one minute
  // Intervals of one day keep the order in which they were added, not sorted order.
  RecordMap want = {
      {"2015-06-01", {{1410, 1439}, {555, 645}}},
      {"2015-06-02", {{0, 10}}},
  };
  EXPECT_EQ(map, want);
}

TEST(PlayBackTime, DayIntervalsIgnoreRecordsWithImpossibleTimes) {
  // The record's time words come from the device: a huge hour once overflowed
  // the minute arithmetic, and out-of-range fields gave nonsense intervals.
  const RecordTime bad[] = {T(2015, 6, 1, 35791395, 0, 0), T(2015, 6, 1, 24, 0, 0), T(2015, 6, 1, 10, 60, 0),
                            T(2015, 13, 1, 10, 0, 0),      T(2015, 2, 29, 10, 0, 0), T(-1, 6, 1, 10, 0, 0),
                            T(2015, 6, 1, -1, 0, 0)};
  const RecordTime good = T(2015, 6, 1, 10, 0, 0);
  for (const RecordTime& t : bad) {
    RecordMap map;
    AddRecordInterval(map, t, good);
    AddRecordInterval(map, good, t);
    EXPECT_TRUE(map.empty());
  }
}

TEST(PlayBackTime, SeekMatchingIsStrict) {
  RecordTime start = T(2015, 6, 1, 10, 0, 0), end = T(2015, 6, 1, 10, 30, 0);
  // Both ends are excluded, so only the seconds strictly between start and end match.
  EXPECT_FALSE(RecordContains(start, end, start));
  EXPECT_FALSE(RecordContains(start, end, end));
  EXPECT_TRUE(RecordContains(start, end, T(2015, 6, 1, 10, 0, 1)));
  EXPECT_TRUE(RecordContains(start, end, T(2015, 6, 1, 10, 29, 59)));
  EXPECT_FALSE(RecordContains(start, end, T(2015, 6, 2, 10, 15, 0)));
  // Over midnight, over a year end, and the 31st against the 1st.
  EXPECT_FALSE(RecordContains(T(2015, 2, 1, 0, 0, 0), T(2015, 2, 1, 1, 0, 0), T(2015, 1, 31, 0, 30, 0)));
  EXPECT_TRUE(RecordContains(T(2015, 12, 31, 23, 50, 0), T(2016, 1, 1, 0, 10, 0), T(2016, 1, 1, 0, 0, 0)));
}

TEST(PlayBackTime, Pacing) {
  struct Case {
    double speed;
    int rate;
    int ms;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked cases: 40 ms per frame at 25 fps times speed 0.25 is 10 ms, and 1000/30 is truncated to
  // 33. Speed 0.0625 gives 2.5, truncated to 2. A rate of zero or below counts as 25 fps. Huge
  // speeds are clamped to kMaxPauseMs, and negative or NaN speeds give 0.
  const Case cases[] = {
      {1.0, 25, 40}, {0.25, 25, 10}, {2.0, 25, 80},           {1.0, 30, 33}, {0.0625, 25, 2},
      {1.0, 0, 40},  // no rate: as at 25 fps
      {1.0, -5, 40}, {8.0, 1, 8000}, {1e12, 25, kMaxPauseMs}, {-1.0, 25, 0}, {nan, 25, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PacingPauseMs(c.speed, c.rate), c.ms) << c.speed << " " << c.rate;
}

TEST(PlayBackTime, SpeedLimits) {
  double s = 1.0;
  const double faster[] = {0.5, 0.25, 0.125, 0.0625, 0.0625};
  for (double want : faster) EXPECT_EQ(s = SpeedUpFactor(s), want);
  // From the floor 0.0625, doubling stops at 8.
  const double slower[] = {0.125, 0.25, 0.5, 1, 2, 4, 8, 8};
  for (double want : slower) EXPECT_EQ(s = SlowDownFactor(s), want);
  // Two speed-ups give 0.25, so a 40 ms frame interval becomes 10 ms.
  EXPECT_EQ(PacingPauseMs(SpeedUpFactor(SpeedUpFactor(1.0)), 25), 10);
}
