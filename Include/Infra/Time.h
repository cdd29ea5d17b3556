// Time services of the device side: the millisecond tick and sleep, a
// broken-down date-time record, the packed 32-bit date-time, text formatting,
// the process time zone and setting the system clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Packed date-time, from the least significant bit: second (6 bits), minute
// (6), hour (5), day (5), month (4), year - 2000 (6). Values of one epoch
// compare as unsigned integers.
typedef uint32_t PackedTime;

class CTime {
 public:
  // Flags of format().
  enum {
    fmtTwoDigitYear = 0x1,
    fmtNoSeconds = 0x2,
    fmtDigitsOnly = 0x4,
    fmtDateOnly = 0x8,
    fmtTimeOnly = 0x10,
  };
  // Date orders of setFormat().
  enum { dateYMD = 0, dateMDY = 1, dateDMY = 2 };
  // Clock of setFormat(): 1 selects the 12-hour clock, anything else 24 hours.
  enum { clock24 = 0, clock12 = 1 };
  // format() never writes more than this many bytes, the terminator included.
  static constexpr size_t kFormatSize = 32;

  typedef uint64_t (*TickSource)();
  typedef int (*ClockSetter)(time_t seconds);
  typedef void (*TimeChangeObserver)(const char* label, const char* text);
  typedef int (*ClockHook)();

  int year;    // full year, e.g. 2015
  int month;   // 1-12
  int day;     // 1-31
  int wday;    // 0 = Sunday
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59
  int isdst;   // conversions set it to 0

  // 2000-01-01 00:00:00.
  CTime();
  // Normalised through the local-time round trip: day 0 is the last day of
  // the previous month, and so on.
  CTime(int year, int month, int day, int hour, int minute, int second);

  // The 2000-01-01 and 2032-01-01 00:00:00 records.
  static const CTime& minTime();
  static const CTime& maxTime();

  // Millisecond tick: 10 ms steps from an arbitrary origin, wrapping after
  // 2^32 ms; the high word is always 0. Safe from any thread.
  static uint64_t getCurrentMilliSecond();
  // Replaces the tick with a test clock; null restores the system tick.
  static void setTickSource(TickSource source);
  static void sleep(uint32_t ms);

  static CTime getCurrentTime();     // local time
  static CTime getCurrentTimeUTC();  // UTC

  // Seconds since the epoch through the local-time conversion (-1 when the
  // C library cannot convert the record), and back.
  time_t makeTime() const;
  void breakTime(time_t seconds);

  bool operator>(const CTime& other) const { return makeTime() > other.makeTime(); }
  bool operator<=(const CTime& other) const { return makeTime() <= other.makeTime(); }
  bool operator<(const CTime& other) const { return makeTime() < other.makeTime(); }
  bool operator>=(const CTime& other) const { return makeTime() >= other.makeTime(); }
  bool operator==(const CTime& other) const { return makeTime() == other.makeTime(); }
  bool operator!=(const CTime& other) const { return makeTime() != other.makeTime(); }
  // Difference in seconds.
  int64_t operator-(const CTime& other) const;

  // Packed form. Fields outside their ranges are clamped (years to
  // 2000-2063) so they never spill into the neighbouring fields.
  static PackedTime pack(const CTime& t);
  static CTime unpack(PackedTime packed);
  // Seconds since 2000-01-01 00:00:00, and back.
  static uint32_t packedToSeconds(PackedTime packed);
  static PackedTime secondsToPacked(uint32_t seconds);
  static int64_t diffPacked(PackedTime a, PackedTime b);  // a - b in seconds
  static PackedTime addSeconds(PackedTime packed, int64_t seconds);
  static void addSeconds(CTime& t, int64_t seconds);
  static bool isLeapYear(int year);

  // Display settings (process-wide, meant to be set once at start-up): date
  // order, clock and separator index (0 ".", 1 "-", 2 "/", other "-").
  static void setFormat(int dateOrder, int clock, int separatorIndex);
  static int getDateFormat();
  static int getTimeFormat();
  static int getSeparator();
  // out must hold kFormatSize bytes.
  static void format(const CTime& t, char* out, uint32_t flags);
  static std::string format(const CTime& t, uint32_t flags);

  // Minutes west of UTC.
  static int32_t getTimeZone();
  // Accepts -780..780 minutes west; sets TZ for this process.
  static bool setTimeZone(int32_t minutesWest);

  // Set the system clock from a local-time or UTC record. The clock is
  // written through the setter hook (settimeofday unless replaced).
  static void setCurrentTime(const CTime& t);
  static void setCurrentTimeUTC(const CTime& t);
  static void setClockSetter(ClockSetter setter);  // null restores the default
  static void setTimeChangeObserver(TimeChangeObserver observer);
  // Hardware-clock hooks: local record (SystemTimeToRtcTimeSet) and UTC.
  static void setRtcHooks(ClockHook systemTimeToRtcTimeSet, ClockHook hwclockWrite);
};
