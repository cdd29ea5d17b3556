// Shared pieces of the manager tests: temp directory, device-information
// payloads and a live-stream sink that records what the manager hands it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LocalSDKManage/LocalSdkDeviceInfo.h"
#include "LocalSDKManage/MediaSinks.h"

// mkdtemp replaces the six X's in place and returns null on failure, and then "/tmp" itself is
// returned.
inline std::string MakeTempDir() {
  signal(SIGPIPE, SIG_IGN);  // the agent's main does the same; a closed peer must not kill the test
  char tmpl[] = "/tmp/lsdkXXXXXX";
  char* dir = mkdtemp(tmpl);
  return dir ? dir : "/tmp";
}

inline void RemoveDir(const std::string& dir) {
  // The path is put in single quotes for the shell, and rm's exit status is ignored.
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

// Builds a device-information reply payload. By default it is the raw bytes of a zeroed
// LOCALSDK_DEVICE_INFO_V2. With `older` it is the LOCALSDK_DEVICE_INFO_V1_LEN bytes that
// LocalSdkEncodeDeviceInfoV1 writes. `channels` and `maxchnum` are cut to one byte each.
inline std::vector<uint8_t> DevInfoPayload(int channels, int maxchnum, const char* id, bool older = false) {
  LOCALSDK_DEVICE_INFO_V2 info;
  std::memset(&info, 0, sizeof(info));
  info.VideoChnNum = static_cast<uint8_t>(channels);
  info.AlarmOutNum = 1;
  info.maxchnum = static_cast<uint8_t>(maxchnum);
  // All 17 bytes when the id is that long, as a device may fill them.
  std::memcpy(info.DevId, id, strnlen(id, sizeof(info.DevId)));
  if (older) {
    std::vector<uint8_t> v1(LOCALSDK_DEVICE_INFO_V1_LEN);
    LocalSdkEncodeDeviceInfoV1(info, v1.data());
    return v1;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  return std::vector<uint8_t>(p, p + sizeof(info));
}

// Live-stream sink that counts subscribers per (channel, stream). AddStream opens a pair or adds
// to its count, while AddCallback only joins a pair that is already open. RemoveCallback returns 2
// while subscribers remain, 1 when the last one leaves and the pair is erased, and -1004 for an
// unknown handle.
class RecordingLiveSink : public ILiveStreamSink {
 public:
  bool Start(int channelCount) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    starts.push_back(channelCount);
    return true;
  }
  bool Stop() override { return true; }
  bool AddCallback(int channel, int stream, RealPlayDataCallback, void*, RealPlayHandle* handle) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = open.find({channel, stream});
    if (it == open.end()) return false;
    ++it->second;
    *handle = Handle(channel, stream);
    return true;
  }
  bool AddStream(int channel, int stream, RealPlayDataCallback, void*, RealPlayHandle* handle) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++open[{channel, stream}];
    *handle = Handle(channel, stream);
    return true;
  }
  int RemoveCallback(RealPlayHandle handle, RealPlayDataCallback, void*, int* channel, int* stream) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (Handle(it->first.first, it->first.second) != handle) continue;
      *channel = it->first.first;
      *stream = it->first.second;
      if (--it->second > 0) return 2;
      open.erase(it);
      return 1;
    }
    return -1004;
  }
  // Fills at most `max` entries in map order, sorted by channel and then by stream, and returns
  // how many it wrote.
  int GetOpenStreams(int* channels, int* streams, int max) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int n = 0;
    for (auto it = open.begin(); it != open.end() && n < max; ++it, ++n) {
      channels[n] = it->first.first;
      streams[n] = it->first.second;
    }
    return n;
  }
  void InsertDataToQueue(char* msg, int len) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    inserted.emplace_back(msg, msg + len);
  }
  int GetQueueSize() override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<int>(inserted.size());
  }
  std::vector<std::vector<char>> Inserted() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return inserted;
  }
  std::vector<int> Starts() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return starts;
  }
  // Pointer-sized on purpose: high bits set, as a 64-bit address would have.
  static RealPlayHandle Handle(int channel, int stream) {
    // 0x7F goes in the top byte of a pointer-sized value, with channel*2+stream+1 added. On a
    // 64-bit build, channel 1 stream 0 gives 0x7F00000000000003, so streams 0 and 1 of a channel
    // get different handles.
    return static_cast<RealPlayHandle>((static_cast<uintptr_t>(0x7F) << (8 * sizeof(void*) - 8)) +
                                       static_cast<uintptr_t>(channel * 2 + stream + 1));
  }

 private:
  std::mutex m_Mutex;
  // Open (channel, stream) pairs mapped to their subscriber count; a pair is erased when the count
  // reaches 0.
  std::map<std::pair<int, int>, int> open;
  std::vector<std::vector<char>> inserted;
  // The channelCount of each Start call, in call order.
  std::vector<int> starts;
};
