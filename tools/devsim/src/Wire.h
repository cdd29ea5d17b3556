// LocalSDK message framing as the device application sees it: a 20-byte little-endian
// header and its payload. Encoding and decoding live here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

constexpr size_t kHeaderLen = 20;
// The agent's reassembly buffer is 64 KiB including the header.
constexpr uint32_t kMaxPayload = 65536 - kHeaderLen;

struct MsgHeader {
  uint8_t flag = 0xFF;
  uint8_t version = 1;
  int16_t result = 0;
  uint32_t sequence = 0;
  uint8_t channel = 0;
  uint8_t stream = 0;
  uint16_t id = 0;
  uint32_t dataLen = 0;
};

void EncodeHeader(const MsgHeader& header, uint8_t* out);
MsgHeader DecodeHeader(const uint8_t* in);

/// Header plus payload, with dataLen taken from the payload.
std::vector<uint8_t> EncodeMessage(MsgHeader header, const uint8_t* payload, size_t len);

void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
uint32_t GetU32(const uint8_t* p);

/// Reassembles messages from a byte stream. A header whose flag is not 0xFF or whose
/// length exceeds kMaxPayload makes the rest of the buffer unusable: it is dropped and
/// counted, as the agent does, so a misbehaving client cannot stall the simulator.
class MessageReader {
 public:
  struct Message {
    MsgHeader header;
    std::vector<uint8_t> payload;
  };
  void Feed(const uint8_t* data, size_t len);
  bool Next(Message* out);
  uint64_t corrupt() const { return corrupt_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t corrupt_ = 0;
};

}  // namespace devsim
