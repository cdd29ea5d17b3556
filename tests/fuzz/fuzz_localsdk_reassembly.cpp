// The reassembly of a LocalSDK connection's byte stream, fed the input in
// chunks of varying size: every message handed on is whole, has a usable
// header and lies inside the connection's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "LocalSDKManage/LocalSdkReassembler.h"

namespace {

struct CheckingSink : ILocalSdkMessageSink {
  const uint8_t* buf = nullptr;
  const uint8_t* chunk = nullptr;
  size_t chunkLen = 0;

  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    FUZZ_CHECK(LocalSdkHeaderValid(head));
    FUZZ_CHECK(len == LOCALSDK_HEAD_LEN + static_cast<size_t>(head.DataLen));
    const bool inBuf = msg >= buf && len <= static_cast<size_t>(buf + LOCALSDK_BUF_LEN - msg);
    const bool inChunk = msg >= chunk && len <= static_cast<size_t>(chunk + chunkLen - msg);
    FUZZ_CHECK(inBuf || inChunk);
    const LocalSdkHeader again = LocalSdkDecodeHeader(msg);
    FUZZ_CHECK(again.MsgId == head.MsgId && again.DataLen == head.DataLen);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[LOCALSDK_BUF_LEN]);
  CLocalSdkReassembler reassembler(buf.get(), LOCALSDK_BUF_LEN);
  CheckingSink sink;
  sink.buf = buf.get();
  uint32_t rng = data[0] * 2654435761u;
  size_t off = 1;
  while (off < size) {
    rng = rng * 1103515245u + 12345u;
    size_t n = 1 + (rng >> 8) % 700;
    if (n > size - off) n = size - off;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[n]);
    std::memcpy(chunk.get(), data + off, n);
    sink.chunk = chunk.get();
    sink.chunkLen = n;
    reassembler.Feed(chunk.get(), n, sink);
    FUZZ_CHECK(reassembler.Fill() <= static_cast<size_t>(LOCALSDK_BUF_LEN));
    off += n;
  }
  return 0;
}
