// Calendar arithmetic on the device's local times (no zone: plain civil seconds).
#pragma once

#include <cstdint>

#include "devsim/DeviceSim.h"

namespace devsim {

int64_t ToSeconds(const DateTime& t);
DateTime FromSeconds(int64_t seconds);
/// Date and time as packed into device frame headers: second in bits 0-5, minute 6-11,
/// hour 12-16, day 17-21, month 22-25, year - 2000 in 26-31.
uint32_t PackDateTime(const DateTime& t);
DateTime LocalNow();

}  // namespace devsim
