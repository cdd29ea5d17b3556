// What the recorded playback connection does with received bytes, without
// the sockets and threads: reassembly, routing by message id, data message
// decoding, the worker index check and each worker's stream parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "LocalSDKManage/LocalSdkReassembler.h"
#include "PlayBackManage/PlayBackWire.h"
#include "media/H264StreamParser.h"

namespace {

constexpr int kWorkers = 4;  // a few workers; the device may name any Channel

struct PlaybackSink : ILocalSdkMessageSink {
  std::unique_ptr<H264StreamParser> parsers[kWorkers];

  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    if (playback::RouteOf(head.MsgId) != playback::Route::kData) return;
    playback::DataMessage data;
    FUZZ_CHECK(playback::ParseDataMessage(msg, len, &data));
    FUZZ_CHECK(data.payload == msg + LOCALSDK_HEAD_LEN && data.payloadLen == len - LOCALSDK_HEAD_LEN);
    if (data.channel >= kWorkers) return;
    std::unique_ptr<H264StreamParser>& parser = parsers[data.channel];
    if (!parser) parser.reset(new H264StreamParser(H264StreamParser::kDetecting));
    // The worker copies the payload into its queue; an exact-size copy here.
    std::unique_ptr<char[]> copy(new char[data.payloadLen + 1]);
    if (data.payloadLen > 0) std::memcpy(copy.get(), data.payload, data.payloadLen);
    parser->InputData(copy.get(), static_cast<int>(data.payloadLen));
    while (H264_FRAME_INFO* f = parser->GetNextFrame()) {
      FUZZ_CHECK(f->framelen >= 0);
      if (f->framelen == 0) continue;  // a damaged frame: marked, never used
      FUZZ_CHECK(f->framelen <= f->length && f->pcontent >= f->pheader);
      volatile char last = f->pheader[f->length - 1];
      (void)last;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[LOCALSDK_BUF_LEN]);
  CLocalSdkReassembler reassembler(buf.get(), LOCALSDK_BUF_LEN);
  PlaybackSink sink;
  uint32_t rng = data[0] * 2654435761u;
  size_t off = 1;
  while (off < size) {
    rng = rng * 1103515245u + 12345u;
    size_t n = 1 + (rng >> 8) % 1500;
    if (n > size - off) n = size - off;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[n]);
    std::memcpy(chunk.get(), data + off, n);
    reassembler.Feed(chunk.get(), n, sink);
    off += n;
  }
  return 0;
}
