// The live path from the device's channel sockets to the camera sessions:
// live messages whose headers say anything (channel, stream, a declared
// length unrelated to the real one) go through the live stream manager,
// delivered on arrival or through its queue, and every frame a consumer gets
// is cut again the way the camera adapter does (start code, picture size).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "LocalSDKManage/LocalSdkWire.h"
#include "RealPlayManage/RealPlayManager.h"
#include "media/PictureSize.h"
#include "media/H264FrameInfo.h"

namespace {

int OnFrame(RealPlayHandle, H264_FRAME_INFO* f, void*) {
  FUZZ_CHECK(f != nullptr && f->framelen > 0);  // damaged frames reach nobody
  FUZZ_CHECK(f->pheader != nullptr && f->framelen <= f->length);
  FUZZ_CHECK(f->pcontent >= f->pheader && f->pcontent + f->framelen <= f->pheader + f->length);
  if (f->type != kFrameTypeVideo) return 0;
  const int p = FindStartCode(reinterpret_cast<const uint8_t*>(f->pcontent), f->framelen);
  if (p < 0) return 0;
  FUZZ_CHECK(p < f->framelen);
  int width = 0;
  int height = 0;
  DetectPictureSize(f->pcontent + p, f->framelen - p, &width, &height);
  return 0;
}

CRealPlayManager* Manager() {
  static CRealPlayManager* manager = [] {
    CRealPlayManager* m = new CRealPlayManager();
    m->SetDeliverOnArrival(true);
    FUZZ_CHECK(m->Start(2));
    RealPlayHandle handle = REALPLAY_NO_HANDLE;
    // Three open slots; channel 1 stream 1 and everything beyond stay closed.
    FUZZ_CHECK(m->AddStream(0, 0, OnFrame, nullptr, &handle));
    FUZZ_CHECK(m->AddStream(0, 1, OnFrame, nullptr, &handle));
    FUZZ_CHECK(m->AddStream(1, 0, OnFrame, nullptr, &handle));
    return m;
  }();
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  Manager();
  return 0;
}

// Input: records of [channel][stream][declared length, 2 bytes][real length,
// 2 bytes][payload]; a record whose stream byte has bit 7 set restarts that
// stream's detection first, as after a device restart.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRealPlayManager* live = Manager();
  size_t off = 0;
  while (size - off >= 6) {
    const uint8_t channel = data[off] & 0x03;  // mostly open slots, some closed
    const uint8_t streamByte = data[off + 1];
    const uint32_t declared = static_cast<uint32_t>(data[off + 2]) | static_cast<uint32_t>(data[off + 3])
                                                                         << 8;
    size_t real = static_cast<size_t>(data[off + 4]) | static_cast<size_t>(data[off + 5]) << 8;
    off += 6;
    if (real > size - off) real = size - off;
    if (streamByte & 0x80) live->RestartStream(channel, streamByte & 0x01);
    // An exact-size message: a read past it is a heap overflow.
    std::unique_ptr<char[]> msg(new char[LOCALSDK_HEAD_LEN + real]);
    LocalSdkHeader head = LocalSdkRequestHeader(1014, declared, channel, 0);
    head.Stream = static_cast<uint8_t>(streamByte & 0x7F);
    LocalSdkEncodeHeader(head, reinterpret_cast<uint8_t*>(msg.get()));
    if (real > 0) std::memcpy(msg.get() + LOCALSDK_HEAD_LEN, data + off, real);
    live->InsertDataToQueue(msg.get(), static_cast<int>(LOCALSDK_HEAD_LEN + real));
    off += real;
  }
  return 0;
}
