// The receive cutting of every platform connection, then the media decoder
// on each cut packet: every payload handed to the sink lies inside the
// received bytes, and a decoded media span lies inside its payload.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "platform/PlatformPacket.h"

namespace pp = platform_packet;

namespace {

struct Span {
  const uint8_t* begin;
  const uint8_t* end;
  int packets;
  int stopAfter;  // the sink asks to stop after this many packets (0: never)
};

bool Sink(const uint8_t* payload, uint32_t len, void* ctx) {
  Span* span = static_cast<Span*>(ctx);
  FUZZ_CHECK(payload >= span->begin && len <= static_cast<size_t>(span->end - payload));
  FUZZ_CHECK(len <= pp::kMaxPayload);
  pp::MediaPacket media;
  if (pp::DecodeMediaPayload(payload, len, &media)) {
    FUZZ_CHECK(media.media >= payload && media.media + media.mediaLen <= payload + len);
    FUZZ_CHECK(media.mediaLen <= pp::kMaxMediaLen);
  }
  ++span->packets;
  return span->stopAfter == 0 || span->packets < span->stopAfter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses when the sink stops the cut, as a closed
  // connection does in the client.
  Span span{data + 1, data + size, 0, data[0] % 4};
  const pp::CutResult cut = pp::CutPackets(data + 1, size - 1, &Sink, &span);
  FUZZ_CHECK(cut.consumed <= size - 1);
  FUZZ_CHECK(!(cut.oversize && cut.stopped));

  // Whatever is left is less than one whole packet, unless the cut stopped.
  if (!cut.stopped && !cut.oversize) {
    const size_t rest = size - 1 - cut.consumed;
    FUZZ_CHECK(rest < pp::kLengthSize || pp::ReadLe32(data + 1 + cut.consumed) > rest - pp::kLengthSize);
  }
  return 0;
}
