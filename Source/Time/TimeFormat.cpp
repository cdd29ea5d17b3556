/*
 * Formats a CTime as text under process-wide settings for date order, 12- or 24-hour clock and
 * separator. The settings are held in atomics, so setFormat on one thread and format on another
 * never see a torn value. One snprintf chosen by the flags builds the text; the seconds are then
 * trimmed if asked, and AM or PM is appended for the 12-hour clock.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Infra/Time.h"

namespace {

std::atomic<int> g_dateOrder{CTime::dateYMD};
std::atomic<int> g_clock{CTime::clock24};
std::atomic<int> g_separator{58};  // any index above 2 selects "-"

// Index 0 gives '.', index 2 gives '/', and 1 or any other value gives '-'.
char SeparatorChar(int index) {
  switch (index) {
    case 0:
      return '.';
    case 2:
      return '/';
    default:
      return '-';
  }
}

// The date order decides which field comes first, second and third.
struct DateOrder {
  // yearFirst puts the year before the other two fields; otherwise the year comes last.
  bool yearFirst;
  // Pointers to members let one code path read month and day in the order the setting asks for.
  int CTime::*first;
  int CTime::*second;
};

bool LookUpOrder(int order, DateOrder& out) {
  switch (order) {
    case CTime::dateYMD:
      // YMD and MDY both read month then day; they differ only in where the year goes.
      out = {true, &CTime::month, &CTime::day};
      return true;
    case CTime::dateMDY:
      out = {false, &CTime::month, &CTime::day};
      return true;
    case CTime::dateDMY:
      out = {false, &CTime::day, &CTime::month};
      return true;
    default:
      return false;
  }
}

}  // namespace

void CTime::setFormat(int dateOrder, int clock, int separatorIndex) {
  g_dateOrder = dateOrder;
  g_clock = clock;
  g_separator = separatorIndex;
}

int CTime::getDateFormat() { return g_dateOrder; }
int CTime::getTimeFormat() { return g_clock; }
int CTime::getSeparator() { return g_separator; }

void CTime::format(const CTime& t, char* out, uint32_t flags) {
  const size_t n = kFormatSize;
  // An unknown date order returns early and leaves this empty string as the result.
  out[0] = '\0';
  const bool twelveHour = g_clock == clock12;
  const char sep = SeparatorChar(g_separator);
  const int yy = t.year - 2000;
  int hour = t.hour;
  // On the 12-hour clock, 0 shows as 12 and 13-23 as 1-11. AM/PM is decided later from the
  // unchanged t.hour.
  if (twelveHour) {
    if (hour == 0) hour = 12;
    if (hour > 12) hour -= 12;
  }

  if (flags & fmtTimeOnly) {
    snprintf(out, n, "%02d:%02d:%02d", hour, t.minute, t.second);
  } else {
    DateOrder order;
    if (!LookUpOrder(g_dateOrder, order)) return;
    const int a = t.*order.first;
    const int b = t.*order.second;
    // The flags are tested in the order two-digit year, digits only, date only, and the first one
    // set wins. Example: dateDMY with separator 0 prints 5 March 2024 14:07:00 as "05.03.2024
    // 14:07:00".
    if (order.yearFirst) {
      if (flags & fmtTwoDigitYear)
        snprintf(out, n, "%02d%c%02d%c%02d %02d:%02d:%02d", yy, sep, a, sep, b, hour, t.minute, t.second);
      else if (flags & fmtDigitsOnly)
        snprintf(out, n, "%04d%02d%02d%02d%02d%02d", t.year, a, b, hour, t.minute, t.second);
      else if (flags & fmtDateOnly)
        snprintf(out, n, "%04d%c%02d%c%02d", t.year, sep, a, sep, b);
      else
        snprintf(out, n, "%04d%c%02d%c%02d %02d:%02d:%02d", t.year, sep, a, sep, b, hour, t.minute, t.second);
    } else {
      if (flags & fmtTwoDigitYear)
        snprintf(out, n, "%02d%c%02d%c%02d %02d:%02d:%02d", a, sep, b, sep, yy, hour, t.minute, t.second);
      else if (flags & fmtDigitsOnly)
        snprintf(out, n, "%02d%02d%04d%02d%02d%02d", a, b, t.year, hour, t.minute, t.second);
      else if (flags & fmtDateOnly)
        snprintf(out, n, "%02d%c%02d%c%04d", a, sep, b, sep, t.year);
      else
        snprintf(out, n, "%02d%c%02d%c%04d %02d:%02d:%02d", a, sep, b, sep, t.year, hour, t.minute, t.second);
    }
  }

  if (flags & fmtNoSeconds) {
    size_t len = strlen(out);
    // Drops the last three characters, which in the colon formats is ":ss".
    out[len >= 3 ? len - 3 : 0] = '\0';
  }
  if (twelveHour && !(flags & fmtDateOnly)) {
    size_t len = strlen(out);
    // The marker is joined without a space, as in "02:07:00PM".
    snprintf(out + len, n - len, "%s", t.hour < 12 ? "AM" : "PM");
  }
}

std::string CTime::format(const CTime& t, uint32_t flags) {
  char text[kFormatSize];
  format(t, text, flags);
  return text;
}
