// The device media stream parser with format detection, fed the input in
// chunks of varying size as the device's messages cut it. Every frame it
// hands out must be readable over its whole length while it is valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "media/H264StreamParser.h"

namespace {

// Reads every byte the frame claims, so AddressSanitizer sees a frame that
// reaches past its buffer or into a freed chunk.
void Touch(const H264_FRAME_INFO* f) {
  FUZZ_CHECK(f->framelen >= 0);
  if (f->framelen == 0) return;  // a damaged frame: marked, never used
  FUZZ_CHECK(f->pheader != nullptr && f->framelen <= f->length);
  FUZZ_CHECK(f->pcontent >= f->pheader && f->pcontent + f->framelen <= f->pheader + f->length);
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < f->length; ++i)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(f->pheader[i]));
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: fixed start-code format or detection; bytes 0-1 seed the chunk sizes.
  H264StreamParser parser((data[0] & 1) ? H264StreamParser::kStartCode : H264StreamParser::kDetecting);
  uint32_t rng = (static_cast<uint32_t>(data[0]) << 8 | data[1]) * 2654435761u;
  size_t off = 2;
  while (off < size) {
    rng = rng * 1103515245u + 12345u;
    size_t n = 1 + (rng >> 8) % 3000;
    if (n > size - off) n = size - off;
    // An exact-size copy: a read past the chunk is a heap overflow.
    std::unique_ptr<char[]> chunk(new char[n]);
    std::memcpy(chunk.get(), data + off, n);
    parser.InputData(chunk.get(), static_cast<int>(n));
    while (H264_FRAME_INFO* f = parser.GetNextFrame()) Touch(f);
    // Now and then the owner restarts detection, as after a device switch.
    if ((rng >> 24) == 0) parser.SetStreamType(H264StreamParser::kDetecting);
    off += n;
  }
  return 0;
}
