// Payload records the device answers with: device information in both layouts, network
// settings, channel information and state, recorded-file records, the snapshot picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devsim/DeviceSim.h"

namespace devsim {

constexpr size_t kDeviceInfoLen = 172;
constexpr size_t kDeviceInfoOldLen = 140;
constexpr size_t kNetworkSettingsLen = 144;
constexpr size_t kFileRecordLen = 200;
constexpr size_t kSearchQueryLen = 72;
constexpr size_t kEncoderLen = 68;

std::vector<uint8_t> BuildDeviceInfo(const Identity& id);
std::vector<uint8_t> BuildNetworkSettings(const Identity& id);
/// Channel count byte and one kind byte per channel: 33 bytes (generation 1) or 65.
std::vector<uint8_t> BuildChannelInfo(int generation, int channelCount, const std::vector<uint8_t>& kinds);
std::vector<uint8_t> BuildDigitalChannelState(int32_t state);
std::vector<uint8_t> DefaultEncoderRecord();

/// 8-word time block: year, month, day, 0, hour, minute, second, 0.
void PutTimeBlock(uint8_t* p, const DateTime& t);
DateTime GetTimeBlock(const uint8_t* p);
std::string RecordingName(const Recording& r);
/// 200-byte record: word 1 = `ref`, name from byte 8, start block at 136, end at 168.
std::vector<uint8_t> BuildFileRecord(const Recording& r, uint32_t ref);
std::vector<Recording> DefaultRecordings(int channelCount);

/// A small valid JPEG picture (starts FF D8, ends FF D9).
const std::vector<uint8_t>& SnapshotJpeg();

}  // namespace devsim
