/*
 * Tests CTime: the 32-bit millisecond tick and its FakeTick override, the packed date form (a
 * 32-bit value holding year 2000 to 2063 down to seconds, counted from 2000-01-01), time zones
 * written to TZ, calendar records, text formatting, and setting the clock through injected setter,
 * observer and RTC hooks. Record fills fields one by one so the packed tests skip any zone
 * conversion, while UtcSeconds supplies the C library's reference seconds. TimeZoneTest saves and
 * restores TZ and the format settings around each test, and SetClockTest adds fakes that log what
 * setCurrentTime and setCurrentTimeUTC pass on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Infra/Time.h"
#include "support/Eventually.h"
#include "support/FakeTick.h"

namespace {

// timegm reads parts as UTC, so the result does not depend on TZ; tm_year counts from 1900 and
// tm_mon from 0.
time_t UtcSeconds(int y, int mon, int d, int h, int min, int s) {
  struct tm parts = {};
  parts.tm_year = y - 1900;
  parts.tm_mon = mon - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = min;
  parts.tm_sec = s;
  return timegm(&parts);
}

CTime Record(int y, int mon, int d, int h, int min, int s) {
  CTime t;  // fields set directly, without the local-time round trip
  t.year = y;
  t.month = mon;
  t.day = d;
  t.hour = h;
  t.minute = min;
  t.second = s;
  return t;
}

}  // namespace

TEST(Tick, AdvancesInTenMillisecondSteps) {
  uint64_t first = CTime::getCurrentMilliSecond();
  // Only the low 32 bits of the returned value are used.
  EXPECT_EQ(0u, first >> 32) << "the high word is always 0";
  // The 32-bit product wraps, so the values themselves need not end in 0;
  // the steps between them do.
  int steps = 0;
  uint64_t last = first;
  bool advanced = Eventually(
      [&] {
        uint64_t now = CTime::getCurrentMilliSecond();
        if (now != last) {
          // Checks the step rather than the value, cast to 32 bits so that a wrap of the tick
          // still gives a small difference.
          EXPECT_EQ(0u, static_cast<uint32_t>(now - last) % 10);
          ++steps;
        }
        last = now;
        return steps >= 3;
      },
      2000);
  ASSERT_TRUE(advanced);
}

TEST(Tick, SleepWaitsAtLeastTheGivenTime) {
  auto start = std::chrono::steady_clock::now();
  CTime::sleep(30);
  // Allows one millisecond of slack in the measurement.
  EXPECT_GE(ElapsedMs(start), 29);
}

TEST(Tick, InjectedSourceReplacesAndRestoresTheSystemTick) {
  {
    // While it lives, FakeTick replaces the tick source (here with a value just below the 32-bit
    // wrap), and its destructor restores the system tick.
    FakeTick tick(0xfffffff6u);
    EXPECT_EQ(0xfffffff6u, CTime::getCurrentMilliSecond());
    tick.Set(4);
    EXPECT_EQ(4u, CTime::getCurrentMilliSecond());
  }
  EXPECT_NE(4u, CTime::getCurrentMilliSecond());
}

TEST(PackedTime, FirstDayOfTheEpochHasOnlyMonthAndDayBits) {
  // 2000-01-01 00:00:00 packs to month 1 at bit 22 and day 1 at bit 17 with every other field 0,
  // and it maps to second 0.
  EXPECT_EQ(4325376u, CTime::pack(Record(2000, 1, 1, 0, 0, 0)));
  EXPECT_EQ((1u << 22) | (1u << 17), CTime::pack(Record(2000, 1, 1, 0, 0, 0)));
  EXPECT_EQ(0u, CTime::packedToSeconds(4325376u));
}

TEST(PackedTime, FieldsRoundTripThroughThePackedForm) {
  const CTime cases[] = {
      Record(2000, 2, 29, 23, 59, 59), Record(2004, 2, 29, 12, 0, 1),  Record(2015, 9, 9, 18, 33, 7),
      Record(2063, 12, 31, 23, 59, 59), Record(2024, 12, 31, 0, 0, 0), Record(2001, 3, 1, 1, 2, 3),
  };
  for (const CTime& t : cases) {
    // Unpacking fills only the six date and time fields, so wday and isdst come back as 0.
    CTime back = CTime::unpack(CTime::pack(t));
    EXPECT_EQ(t.year, back.year);
    EXPECT_EQ(t.month, back.month);
    EXPECT_EQ(t.day, back.day);
    EXPECT_EQ(t.hour, back.hour);
    EXPECT_EQ(t.minute, back.minute);
    EXPECT_EQ(t.second, back.second);
    EXPECT_EQ(0, back.wday);
    EXPECT_EQ(0, back.isdst);
  }
}

// Every day of the packed range against the C library's calendar: catches a
// wrong leap-year rule or month table in either direction.
TEST(PackedTime, SecondsMatchTheCalendarOnEveryDayOfTheRange) {
  const time_t epoch = UtcSeconds(2000, 1, 1, 0, 0, 0);
  PackedTime previous = 0;
  // Steps one UTC day at a time over all 64 years the packed form holds.
  for (time_t day = epoch; day < UtcSeconds(2064, 1, 1, 0, 0, 0); day += 86400) {
    // 12:34:56 on each day, so that hour, minute and second are all nonzero.
    time_t at = day + 12 * 3600 + 34 * 60 + 56;
    struct tm parts;
    gmtime_r(&at, &parts);
    CTime t = Record(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, 12, 34, 56);
    PackedTime packed = CTime::pack(t);
    uint32_t seconds = CTime::packedToSeconds(packed);
    // The seconds must equal the distance from 2000-01-01, and converting back must give the same
    // packed value.
    ASSERT_EQ(static_cast<uint32_t>(at - epoch), seconds) << t.year << "-" << t.month << "-" << t.day;
    ASSERT_EQ(packed, CTime::secondsToPacked(seconds)) << t.year << "-" << t.month << "-" << t.day;
    // Fields are packed from year down to second, so later times give larger unsigned values.
    ASSERT_GT(packed, previous) << "packed values compare as unsigned integers";
    previous = packed;
  }
}

TEST(PackedTime, ArithmeticCrossesLeapDays) {
  struct Case {
    CTime from;
    int64_t add;
    CTime expected;
  } cases[] = {
      {Record(2004, 2, 28, 23, 0, 0), 3600, Record(2004, 2, 29, 0, 0, 0)},
      {Record(2004, 2, 29, 23, 59, 59), 1, Record(2004, 3, 1, 0, 0, 0)},
      {Record(2003, 2, 28, 23, 59, 59), 1, Record(2003, 3, 1, 0, 0, 0)},
      {Record(2000, 12, 31, 23, 59, 59), 1, Record(2001, 1, 1, 0, 0, 0)},
      {Record(2001, 3, 1, 0, 0, 0), -86400 * 365, Record(2000, 3, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    PackedTime from = CTime::pack(c.from);
    PackedTime to = CTime::addSeconds(from, c.add);
    EXPECT_EQ(CTime::pack(c.expected), to) << c.from.year << "-" << c.from.month << "-" << c.from.day;
    // diffPacked(to, from) returns a signed span, so it recovers add even when add is negative;
    // 2001-03-01 minus 365 days lands on 2000-03-01 because the span after 2000-03-01 holds no
    // February 29.
    EXPECT_EQ(c.add, CTime::diffPacked(to, from));
    CTime record = c.from;
    // The CTime overload changes the record in place and must agree with the packed version.
    CTime::addSeconds(record, c.add);
    EXPECT_EQ(CTime::pack(c.expected), CTime::pack(record));
  }
}

TEST(PackedTime, LeapYearRule) {
  const struct {
    int year;
    bool leap;
  } cases[] = {{2000, true}, {2004, true}, {2001, false}, {2100, false}, {2400, true}, {1900, false}};
  // A year divisible by 4 is a leap year, except centuries not divisible by 400: 2000 and 2400 are
  // leap years, 1900 and 2100 are not.
  for (const auto& c : cases) EXPECT_EQ(c.leap, CTime::isLeapYear(c.year)) << c.year;
}

TEST(PackedTime, OutOfRangeFieldsStayInTheirBits) {
  // A year before 2000 or a month of 13 must not spill into the neighbours.
  CTime early = CTime::unpack(CTime::pack(Record(1999, 13, 40, 25, 61, 70)));
  // Each field is clamped into its range instead: 1999 becomes 2000, 13 becomes 12, 40 becomes 31,
  // 25 becomes 23, and 61 and 70 become 59.
  EXPECT_EQ(2000, early.year);
  EXPECT_EQ(12, early.month);
  EXPECT_EQ(31, early.day);
  EXPECT_EQ(23, early.hour);
  EXPECT_EQ(59, early.minute);
  EXPECT_EQ(59, early.second);
  // Years past the range clamp to 2063, the last year the packed form holds.
  EXPECT_EQ(2063, CTime::unpack(CTime::pack(Record(2100, 1, 1, 0, 0, 0))).year);
  // Month field 0 or 15 read from a packed value: no table overrun.
  EXPECT_EQ(CTime::packedToSeconds(1u << 22 | 1u << 17), CTime::packedToSeconds(1u << 17));
  EXPECT_EQ(CTime::packedToSeconds(12u << 22 | 1u << 17), CTime::packedToSeconds(15u << 22 | 1u << 17));
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Records whether TZ was set at all, so TearDown can unset it rather than set it.
    m_bHadTz = tz != nullptr;
    if (tz) m_SavedTz = tz;
  }
  void TearDown() override {
    if (m_bHadTz)
      setenv("TZ", m_SavedTz.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library read TZ again after the restore.
    tzset();
    // Restores the format settings whose output is 2015-09-09 18:33:07.
    CTime::setFormat(0, 0, 58);
  }
  bool m_bHadTz = false;
  std::string m_SavedTz;
};

TEST_F(TimeZoneTest, TextsForEveryKindOfOffset) {
  const struct {
    int32_t minutesWest;
    const char* text;
  } cases[] = {
      {0, "UTC+0:00"},   {-330, "TEF-5:30"}, {480, "TWI+8:00"},   {-780, "TEN-13:00"}, {780, "TWN+13:00"},
      {-30, "TEA-0:30"}, {45, "TWA+0:45"},   {-60, "TEB-1:00"},   {345, "TWF+5:45"},
  };
  for (const auto& c : cases) {
    // Minutes west follow the POSIX sign convention: 480 gives +8:00 and -330 gives -5:30, with
    // hours and minutes split at the colon.
    ASSERT_TRUE(CTime::setTimeZone(c.minutesWest)) << c.minutesWest;
    ASSERT_NE(nullptr, getenv("TZ"));
    EXPECT_STREQ(c.text, getenv("TZ"));
    // getTimeZone reads the offset back in the same minutes-west form.
    EXPECT_EQ(c.minutesWest, CTime::getTimeZone()) << c.text;
  }
}

TEST_F(TimeZoneTest, RejectsOffsetsBeyondThirteenHours) {
  ASSERT_TRUE(CTime::setTimeZone(60));
  // The limit is 780 minutes either way, so 781 and beyond fail.
  for (int32_t minutes : {781, -781, 100000, -100000}) {
    EXPECT_FALSE(CTime::setTimeZone(minutes)) << minutes;
    EXPECT_STREQ("TWB+1:00", getenv("TZ")) << "a refused zone changes nothing";
  }
}

TEST_F(TimeZoneTest, ZoneShiftsTheLocalTimeConversion) {
  ASSERT_TRUE(CTime::setTimeZone(-330));
  CTime t(2015, 9, 9, 18, 33, 7);
  // At -330, 18:33:07 local time is 5 h 30 min ahead of UTC, so it maps to 13:03:07 UTC.
  EXPECT_EQ(UtcSeconds(2015, 9, 9, 13, 3, 7), t.makeTime());
  ASSERT_TRUE(CTime::setTimeZone(0));
  EXPECT_EQ(UtcSeconds(2015, 9, 9, 18, 33, 7), t.makeTime());
}

TEST_F(TimeZoneTest, RecordsNormaliseAndCompareBySeconds) {
  ASSERT_TRUE(CTime::setTimeZone(0));
  // Day 0 of March normalises to the last day of February, which is the 29th in the leap year
  // 2004, and the weekday is filled in.
  CTime endOfFebruary(2004, 3, 0, 10, 0, 0);
  EXPECT_EQ(2, endOfFebruary.month);
  EXPECT_EQ(29, endOfFebruary.day);
  EXPECT_EQ(0, endOfFebruary.wday) << "2004-02-29 was a Sunday";
  CTime later(2004, 3, 1, 10, 0, 0);
  EXPECT_TRUE(later > endOfFebruary);
  EXPECT_TRUE(endOfFebruary < later);
  EXPECT_TRUE(later >= later);
  EXPECT_TRUE(endOfFebruary <= later);
  EXPECT_TRUE(later != endOfFebruary);
  EXPECT_TRUE(CTime(2004, 2, 29, 10, 0, 0) == endOfFebruary);
  // Subtracting two records gives seconds: here one day.
  EXPECT_EQ(86400, later - endOfFebruary);
  // A default record falls in 2000, and maxTime lies in 2032.
  EXPECT_EQ(2000, CTime().year);
  EXPECT_EQ(6, CTime::minTime().wday) << "2000-01-01 was a Saturday";
  EXPECT_EQ(2032, CTime::maxTime().year);
  EXPECT_EQ(4, CTime::maxTime().wday) << "2032-01-01 is a Thursday";
}

TEST_F(TimeZoneTest, FormatsPerOrderClockSeparatorAndFlags) {
  const CTime morning = Record(2015, 9, 9, 0, 5, 7);
  const CTime noon = Record(2015, 9, 9, 12, 5, 7);
  const CTime evening = Record(2015, 9, 9, 18, 33, 7);
  const struct {
    int order, clock, sep;
    CTime t;
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, 0, 58, evening, 0, "2015-09-09 18:33:07"},
      {0, 0, 0, evening, 0, "2015.09.09 18:33:07"},
      {0, 0, 2, evening, 0, "2015/09/09 18:33:07"},
      {0, 0, 3, evening, 0, "2015-09-09 18:33:07"},
      {0, 0, 1, evening, 0x1, "15-09-09 18:33:07"},
      {0, 0, 1, evening, 0x4, "20150909183307"},
      {0, 0, 1, evening, 0x8, "2015-09-09"},
      {0, 0, 1, evening, 0x1 | 0x4, "15-09-09 18:33:07"},
      {0, 0, 1, evening, 0x2, "2015-09-09 18:33"},
      {0, 0, 1, evening, 0x10, "18:33:07"},
      {1, 0, 2, evening, 0, "09/09/2015 18:33:07"},
      {1, 0, 2, Record(2015, 3, 7, 1, 2, 3), 0x1, "03/07/15 01:02:03"},
      {1, 0, 2, Record(2015, 3, 7, 1, 2, 3), 0x4, "03072015010203"},
      {1, 0, 2, Record(2015, 3, 7, 1, 2, 3), 0x8, "03/07/2015"},
      {2, 0, 0, Record(2015, 3, 7, 1, 2, 3), 0, "07.03.2015 01:02:03"},
      {2, 0, 0, Record(2015, 3, 7, 1, 2, 3), 0x1, "07.03.15 01:02:03"},
      {2, 0, 0, Record(2015, 3, 7, 1, 2, 3), 0x4, "07032015010203"},
      {2, 0, 0, Record(2015, 3, 7, 1, 2, 3), 0x8, "07.03.2015"},
      {0, 1, 1, morning, 0, "2015-09-09 12:05:07AM"},
      {0, 1, 1, noon, 0, "2015-09-09 12:05:07PM"},
      {0, 1, 1, evening, 0, "2015-09-09 06:33:07PM"},
      {0, 1, 1, evening, 0x10, "06:33:07PM"},
      {0, 1, 1, evening, 0x2, "2015-09-09 06:33PM"},
      {0, 1, 1, evening, 0x8, "2015-09-09"},
      {7, 0, 1, evening, 0, ""},
      {7, 0, 1, evening, 0x10, "18:33:07"},
  };
  // order picks the field order (0 year first, 1 month first, 2 day first, 7 none, so only the
  // time prints); clock 1 gives a 12-hour clock with AM or PM; sep picks the date separator: 0 a
  // dot, 2 a slash, and 1, 3 and 58 a dash. Flag 0x1 shortens the year and outweighs 0x4, 0x4
  // drops all separators, 0x8 keeps only the date, 0x2 drops seconds and 0x10 keeps only the time.
  for (const auto& c : cases) {
    CTime::setFormat(c.order, c.clock, c.sep);
    char text[CTime::kFormatSize];
    // The buffer form and the string-returning form must give the same text.
    CTime::format(c.t, text, c.flags);
    EXPECT_STREQ(c.text, text) << "order " << c.order << " clock " << c.clock << " flags " << c.flags;
    EXPECT_EQ(c.text, CTime::format(c.t, c.flags));
  }
  // The getters return what the last setFormat call stored.
  EXPECT_EQ(7, CTime::getDateFormat());
  EXPECT_EQ(0, CTime::getTimeFormat());
  EXPECT_EQ(1, CTime::getSeparator());
}

TEST_F(TimeZoneTest, FormatNeverOverrunsItsBuffer) {
  CTime::setFormat(0, 1, 1);
  char text[CTime::kFormatSize + 8];
  std::memset(text, 'x', sizeof text);
  // Extreme negative fields would need far more characters than the buffer holds, so format must
  // truncate and terminate within kFormatSize.
  CTime::format(Record(-2000000000, -2000000000, -2000000000, -2000000000, 0, 0), text, 0);
  EXPECT_LT(std::strlen(text), CTime::kFormatSize);
  // The byte just past kFormatSize keeps its x, so nothing was written beyond the limit.
  EXPECT_EQ('x', text[CTime::kFormatSize]);
}

namespace {

// Shared state for the fakes below; SetClockTest resets it before each test.
struct ClockLog {
  std::vector<time_t> set;
  std::vector<std::string> observed;
  // Values that the fake setter and hook return, so a test can force failures.
  int setterResult = 0;
  int hookResult = 0;
  int hookCalls = 0;
};
ClockLog g_clock;

int FakeSetter(time_t seconds) {
  g_clock.set.push_back(seconds);
  return g_clock.setterResult;
}
// Logs each notification as label|text.
void FakeObserver(const char* label, const char* text) { g_clock.observed.push_back(std::string(label) + "|" + text); }
int FakeHook() {
  ++g_clock.hookCalls;
  return g_clock.hookResult;
}

class SetClockTest : public TimeZoneTest {
 protected:
  void SetUp() override {
    TimeZoneTest::SetUp();
    g_clock = ClockLog();
    // Routes clock changes to the fakes for the length of the test; TearDown passes nullptr to
    // detach them and the RTC hooks.
    CTime::setClockSetter(&FakeSetter);
    CTime::setTimeChangeObserver(&FakeObserver);
  }
  void TearDown() override {
    CTime::setClockSetter(nullptr);
    CTime::setTimeChangeObserver(nullptr);
    CTime::setRtcHooks(nullptr, nullptr);
    TimeZoneTest::TearDown();
  }
};

std::string Captured(void (*set)(const CTime&), const CTime& t) {
  // Flushes around the capture so only what set printed is returned.
  fflush(stdout);
  testing::internal::CaptureStdout();
  set(t);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(SetClockTest, LocalRecordGoesThroughTheSetterObserverAndHook) {
  ASSERT_TRUE(CTime::setTimeZone(-480));
  // Only the first hook is installed, and setCurrentTime calls it once.
  CTime::setRtcHooks(&FakeHook, nullptr);
  std::string out = Captured(&CTime::setCurrentTime, Record(2015, 9, 9, 18, 33, 7));
  ASSERT_EQ(1u, g_clock.set.size());
  // The record is local time at -480, eight hours east of UTC, so the setter receives 10:33:07
  // UTC.
  EXPECT_EQ(UtcSeconds(2015, 9, 9, 10, 33, 7), g_clock.set[0]);
  ASSERT_EQ(1u, g_clock.observed.size());
  EXPECT_EQ("SetTime|2015-09-09 18:33:07", g_clock.observed[0]);
  EXPECT_EQ(1, g_clock.hookCalls);
  // A successful hook is reported on stdout.
  EXPECT_EQ("CTime::setCurrentTime SystemTimeToRtcTimeSet to 2015-09-09 18:33:07\n", out);
}

TEST_F(SetClockTest, UtcRecordIgnoresTheZone) {
  ASSERT_TRUE(CTime::setTimeZone(-480));
  std::string out = Captured(&CTime::setCurrentTimeUTC, Record(2015, 9, 9, 18, 33, 7));
  ASSERT_EQ(1u, g_clock.set.size());
  // The UTC setter takes the fields as UTC, the observer text gains (UTC), and no hook runs
  // because none is installed.
  EXPECT_EQ(UtcSeconds(2015, 9, 9, 18, 33, 7), g_clock.set[0]);
  EXPECT_EQ("SetTime|2015-09-09 18:33:07(UTC)", g_clock.observed.at(0));
  EXPECT_EQ("CTime::setCurrentTime to 2015-09-09 18:33:07\n", out);
}

TEST_F(SetClockTest, FailuresArePrinted) {
  // A negative setter result and a nonzero hook result each cause a failure print.
  g_clock.setterResult = -1;
  g_clock.hookResult = 1;
  CTime::setRtcHooks(&FakeHook, &FakeHook);
  EXPECT_EQ("Cannot Set DateCTime::setCurrentTime SystemTimeToRtcTimeSet falied\n",
            Captured(&CTime::setCurrentTime, Record(2015, 9, 9, 18, 33, 7)));
  EXPECT_EQ("Cannot Set DateCTime::setCurrentTime hwclock -w falied\n",
            Captured(&CTime::setCurrentTimeUTC, Record(2015, 9, 9, 18, 33, 7)));
  // Each setter ran one hook, so there are two calls in all.
  EXPECT_EQ(2, g_clock.hookCalls);
}
