// The playback adapter's readers of untrusted texts and records: a viewer's
// time text and the device's 200-byte file record (name field and the two
// time blocks) turned into recorded intervals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "adapters/PlayBackTime.h"

namespace {

bool ValidTime(const RecordTime& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  RecordTime back;
  return t.year >= 0 && t.year <= 9999 && ParseTimeText(text, &back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  RecordTime t;
  if (ParseTimeText(text, &t)) {
    FUZZ_CHECK(text.size() == 19);
    FUZZ_CHECK(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
    FUZZ_CHECK(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
               t.second <= 59);
    RecordTime next = t;
    next.second += 1;
    if (next.second < 60) FUZZ_CHECK(LinearTime(next) == LinearTime(t) + 1);
  }

  // The rest of the input, padded with zeros, is a device file record.
  uint8_t rec[kFileRecordLen] = {};
  std::memcpy(rec, data, size < kFileRecordLen ? size : kFileRecordLen);
  const std::string name = FileRecordName(rec);
  FUZZ_CHECK(name.size() <= kFileNameLen);
  const RecordTime start = GetTimeBlock(rec + kFileStartOffset);
  const RecordTime end = GetTimeBlock(rec + kFileEndOffset);
  // Whatever the record holds, the intervals are computed without overflow
  // (the sanitizers watch); for a well-formed recording they are minutes of
  // one day in order.
  RecordMap result;
  AddRecordInterval(result, start, end);
  if (ValidTime(start) && ValidTime(end) && LinearTime(start) <= LinearTime(end) &&
      LinearTime(end) - LinearTime(start) < 86400) {
    for (const auto& day : result) {
      for (const auto& range : day.second)
        FUZZ_CHECK(range.first >= 0 && range.second < 24 * 60 && range.first <= range.second);
    }
  }
  (void)RecordContains(start, end, t);
  return 0;
}
