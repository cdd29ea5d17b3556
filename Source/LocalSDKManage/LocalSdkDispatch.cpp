/*
 * Expands a compact list of id ranges into a sorted list of (id, handler) pairs, built once on
 * first use.
 */
#include "LocalSDKManage/LocalSdkDispatch.h"

#include <algorithm>

namespace {

// Inclusive id ranges; step 2 walks the odd (or even) ids of a block.
struct IdRange {
  uint16_t first;
  uint16_t last;
  uint16_t step;
  LocalSdkHandler handler;
};

using H = LocalSdkHandler;

// Build sorts the result, so ranges may appear in any order; an id covered by two ranges would
// appear twice.
constexpr IdRange kRanges[] = {
    {1002, 1002, 1, H::Common},      {1004, 1005, 1, H::Common},      {1011, 1013, 2, H::Common},
    {1028, 1028, 1, H::Common},      {1041, 1063, 2, H::Common},      {1101, 1107, 2, H::Common},
    {1121, 1123, 2, H::Common},      {1131, 1131, 1, H::Common},      {1141, 1141, 1, H::Common},
    {1151, 1152, 1, H::Common},      {1161, 1171, 2, H::Common},      {1181, 1191, 2, H::Common},
    {1201, 1221, 2, H::Common},      {1230, 1230, 1, H::Common},      {1234, 1234, 1, H::Common},
    {1501, 1531, 2, H::Common},      {1535, 1535, 1, H::Common},      {1545, 1555, 2, H::Common},
    {1559, 1575, 2, H::Common},      {1578, 1608, 2, H::Common},      {2501, 2505, 2, H::Common},
    {2512, 2516, 2, H::Common},      {2555, 2567, 2, H::Common},      {2571, 2571, 1, H::Common},
    {2601, 2709, 2, H::Common},      {2715, 2719, 2, H::Common},      {2723, 2729, 2, H::Common},
    {1014, 1014, 1, H::LiveData},    {1021, 1021, 1, H::RecordList},  {2569, 2569, 1, H::RecordList},
    {1065, 1067, 2, H::RecordCount}, {1537, 1543, 2, H::RecordCount}, {1557, 1557, 1, H::RecordCount},
    {1081, 1091, 2, H::Serial},      {1092, 1092, 1, H::Serial},      {1094, 1096, 2, H::Serial},
    {1097, 1097, 1, H::Serial},      {1576, 1576, 1, H::Serial},      {1133, 1134, 1, H::Upgrade},
    {1136, 1136, 1, H::Upgrade},     {1155, 1155, 1, H::SnapDone},    {1223, 1227, 2, H::Voice},
    {1228, 1228, 1, H::Voice},       {2506, 2506, 1, H::Notify2506},  {2508, 2509, 1, H::PreRecord},
};

std::vector<std::pair<uint16_t, LocalSdkHandler>> Build() {
  std::vector<std::pair<uint16_t, LocalSdkHandler>> table;
  for (const IdRange& r : kRanges) {
    // The loop counter is unsigned, so a range ending at 65535 cannot wrap a 16-bit counter. With
    // step 2, the walk stops at the last id not above last.
    for (unsigned id = r.first; id <= r.last; id += r.step)
      table.emplace_back(static_cast<uint16_t>(id), r.handler);
  }
  // Entries are ordered by id (then handler), so callers can binary-search the table.
  std::sort(table.begin(), table.end());
  return table;
}

}  // namespace

const std::vector<std::pair<uint16_t, LocalSdkHandler>>& LocalSdkDispatchTable() {
  // The function-local static is initialised once, on the first call, with thread-safe
  // initialisation guaranteed by C++11.
  static const std::vector<std::pair<uint16_t, LocalSdkHandler>> table = Build();
  return table;
}
