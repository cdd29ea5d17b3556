// The LocalSDK client's handling of whatever the device application sends on
// its control connection: the input is one message (its 20 header bytes, with
// the flag and length made consistent, then the payload), written by a fake
// device over a real Unix socket to a started manager, whose receive thread
// reassembles it and runs the handler of its id.
//
// A numbered notification follows every input; handlers run in order on the
// receive thread, so when it arrives the input has been handled completely
// and a crash is charged to the right input.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkWire.h"
#include "support/FakeLocalSdkDevice.h"

namespace {

constexpr uint16_t kHandshake = 1003;
constexpr uint16_t kHandshakeAck = 1004;
constexpr uint16_t kNotify1005 = 1005;
constexpr size_t kNotify1005Len = 44;

std::mutex g_Lock;
std::condition_variable g_Changed;
uint64_t g_Seen = 0;

void OnMarker(const void* record44, void*) {
  uint64_t n;
  std::memcpy(&n, record44, sizeof(n));
  std::lock_guard<std::mutex> lock(g_Lock);
  g_Seen = n;
  g_Changed.notify_all();
}

struct Setup {
  std::string dir;
  FakeLocalSdkDevice* device = nullptr;
  CLocalSDKManager* manager = nullptr;
};
Setup g_Setup;
uint64_t g_Count = 0;

void RemoveDir() {
  // The manager and the device stay up until the process ends; only the
  // socket file and its directory are removed.
  unlink((g_Setup.dir + "/.localsdk").c_str());
  rmdir(g_Setup.dir.c_str());
}

std::vector<uint8_t> Message(const uint8_t* data, size_t size) {
  uint8_t head[LOCALSDK_HEAD_LEN] = {};
  std::memcpy(head, data, size < sizeof(head) ? size : sizeof(head));
  const size_t payloadLen = size > sizeof(head) ? size - sizeof(head) : 0;
  LocalSdkHeader h = LocalSdkDecodeHeader(head);
  h.HeadFlag = LOCALSDK_HEAD_FLAG;
  h.DataLen = static_cast<uint32_t>(payloadLen);
  std::vector<uint8_t> out(LOCALSDK_HEAD_LEN + payloadLen);
  LocalSdkEncodeHeader(h, out.data());
  if (payloadLen > 0) std::memcpy(out.data() + LOCALSDK_HEAD_LEN, data + sizeof(head), payloadLen);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  char dir[] = "/tmp/camlink-fuzz-localsdk-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_Setup.dir = dir;
  std::atexit(RemoveDir);
  g_Setup.device = new FakeLocalSdkDevice(g_Setup.dir + "/.localsdk",
                                          [](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
                                            if (r.head.MsgId == kHandshake)
                                              dev.Send(FakeLocalSdkDevice::Message(kHandshakeAck));
                                          });
  FUZZ_CHECK(g_Setup.device->listening());
  g_Setup.manager = new CLocalSDKManager();
  g_Setup.manager->SetDeviceDir(g_Setup.dir);
  g_Setup.manager->SetWaitLimit(300);
  FUZZ_CHECK(g_Setup.manager->Start() == 1);
  g_Setup.manager->SetNotify1005Callback(&OnMarker, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LOCALSDK_MAX_DATA_LEN) return 0;
  std::vector<uint8_t> stream = Message(data, size);
  const uint64_t marker = ++g_Count;
  std::vector<uint8_t> record(kNotify1005Len, 0);
  std::memcpy(record.data(), &marker, sizeof(marker));
  const std::vector<uint8_t> notify = FakeLocalSdkDevice::Message(kNotify1005, 0, record);
  stream.insert(stream.end(), notify.begin(), notify.end());
  g_Setup.device->Send(stream);

  std::unique_lock<std::mutex> lock(g_Lock);
  // Generous: the receive thread only has to get through one message.
  FUZZ_CHECK(g_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return g_Seen == marker; }));
  return 0;
}
