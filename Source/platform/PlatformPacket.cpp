/*
 * Encodes and decodes the platform's length-prefixed packets at fixed little-endian offsets. Text
 * packets are written whole. For media packets only the header is written, with the length word
 * derived from the media length, so the caller appends the media bytes. DecodeMediaPayload reads a
 * payload back and checks its media length against the span. CutPackets walks a receive buffer,
 * hands each complete payload to a sink and reports how many bytes it used.
 */
#include "platform/PlatformPacket.h"

#include <cstring>

namespace platform_packet {

namespace {

void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Keeps the low width bits; every width used here is below 32, so the shift is defined. For
// example, Bits(5000, 12) is 5000 & 4095 = 904.
uint32_t Bits(uint32_t value, unsigned width) {
  return value & ((1u << width) - 1);
}

// Type byte, zero word, kind word, timestamp, media length: shared by every
// media header, which differ only after offset 17.
void WriteMediaPrefix(uint8_t* out, uint32_t headerSize, uint16_t kind, uint32_t timestamp,
                      uint32_t mediaLen) {
  const uint32_t m = Bits(mediaLen, 25);
  // L counts the header without its length word, plus the media: video with 1000 media bytes gets
  // 1000 + 29 - 4 = 1025.
  WriteLe32(out, m + headerSize - static_cast<uint32_t>(kLengthSize));
  out[4] = kTypeMedia;
  WriteLe16(out + 5, 0);
  WriteLe16(out + 7, kind);
  WriteLe32(out + 9, timestamp);
  WriteLe32(out + 13, m);
}

uint32_t PackVideoFlags(const VideoHeader& h) {
  // Bit 0 holds key frame, bits 1-12 the height, bits 13-19 the frame rate and bits 20-31 the
  // width; a 1280x720 key frame at 25 fps packs 1 | 720<<1 | 25<<13 | 1280<<20.
  return (h.keyFrame ? 1u : 0u) | Bits(h.height, 12) << 1 | Bits(h.frameRate, 7) << 13 |
         Bits(h.width, 12) << 20;
}

void WriteVideo(uint8_t* out, uint16_t kind, const VideoHeader& h, uint32_t lastWord) {
  WriteMediaPrefix(out, kVideoHeaderSize, kind, h.timestamp, h.mediaLen);
  WriteLe32(out + 17, h.frameNo);
  WriteLe32(out + 21, PackVideoFlags(h));
  // The last word is 0 for live video and the packed record time for recorded video.
  WriteLe32(out + 25, lastWord);
}

}  // namespace

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

size_t EncodeTextPacket(uint8_t* out, size_t cap, const char* text, size_t n) {
  // L is n + 2 (type byte and closing 0) and must not exceed kMaxPayload, and all n + 6 bytes must
  // fit cap; n = 10 writes L = 12 and returns 16.
  if (n > kMaxPayload - 2 || cap < n + kTextOverhead) return 0;
  WriteLe32(out, static_cast<uint32_t>(n + 2));
  out[4] = kTypeText;
  if (n) std::memcpy(out + 5, text, n);
  out[5 + n] = 0;
  return n + kTextOverhead;
}

void EncodeLiveVideoHeader(uint8_t* out, const VideoHeader& h) {
  WriteVideo(out, kKindLive, h, 0);
}

void EncodeRecordedVideoHeader(uint8_t* out, const VideoHeader& h, const RecordTime& t) {
  // Year takes bits 0-5, month 6-9, day 10-14, hour 15-19, minute 20-25 and second 26-31; a value
  // too large for its slot loses its high bits.
  const uint32_t when = Bits(t.yearSince2012, 6) | Bits(t.month, 4) << 6 | Bits(t.day, 5) << 10 |
                        Bits(t.hour, 5) << 15 | Bits(t.minute, 6) << 20 | Bits(t.second, 6) << 26;
  WriteVideo(out, kKindRecorded, h, when);
}

void EncodeAudioHeader(uint8_t* out, const AudioHeader& h) {
  WriteMediaPrefix(out, kAudioHeaderSize, kKindAudio, h.timestamp, h.mediaLen);
  WriteLe16(out + 17, static_cast<uint16_t>(h.sampleRate));
  out[19] = static_cast<uint8_t>(h.bitsPerSample);
  // Channels go in the low nibble and the codec in the high nibble of one byte.
  out[20] = static_cast<uint8_t>(Bits(h.channels, 4) | Bits(h.codec, 4) << 4);
  WriteLe32(out + 21, 0);
}

bool DecodeMediaPayload(const uint8_t* payload, size_t len, MediaPacket* out) {
  // Offsets below are payload offsets: wire offset minus the length word.
  if (payload == nullptr || out == nullptr || len < kAudioHeaderSize - kLengthSize) return false;
  if (payload[0] != kTypeMedia) return false;
  MediaPacket pkt;
  pkt.kind = ReadLe16(payload + 3);
  size_t header = 0;
  if (pkt.kind == kKindLive || pkt.kind == kKindRecorded) {
    header = kVideoHeaderSize - kLengthSize;
  } else if (pkt.kind == kKindAudio) {
    header = kAudioHeaderSize - kLengthSize;
  } else {
    return false;
  }
  if (len < header) return false;
  const uint32_t timestamp = ReadLe32(payload + 5);
  const uint32_t m = Bits(ReadLe32(payload + 9), 25);
  // The payload must be exactly header plus media with no trailing bytes; audio with m = 100 needs
  // len 21 + 100 = 121.
  if (m != len - header) return false;
  if (pkt.kind == kKindAudio) {
    pkt.audio.timestamp = timestamp;
    pkt.audio.mediaLen = m;
    pkt.audio.sampleRate = ReadLe16(payload + 13);
    pkt.audio.bitsPerSample = payload[15];
    pkt.audio.channels = payload[16] & 0x0f;
    pkt.audio.codec = payload[16] >> 4;
  } else {
    pkt.video.timestamp = timestamp;
    pkt.video.mediaLen = m;
    pkt.video.frameNo = ReadLe32(payload + 13);
    const uint32_t flags = ReadLe32(payload + 17);
    pkt.video.keyFrame = flags & 1;
    pkt.video.height = Bits(flags >> 1, 12);
    pkt.video.frameRate = Bits(flags >> 13, 7);
    pkt.video.width = Bits(flags >> 20, 12);
    if (pkt.kind == kKindRecorded) {
      const uint32_t when = ReadLe32(payload + 21);
      pkt.time.yearSince2012 = Bits(when, 6);
      pkt.time.month = Bits(when >> 6, 4);
      pkt.time.day = Bits(when >> 10, 5);
      pkt.time.hour = Bits(when >> 15, 5);
      pkt.time.minute = Bits(when >> 20, 6);
      pkt.time.second = Bits(when >> 26, 6);
    }
  }
  // media points into the caller's payload and is only usable while that buffer is.
  pkt.media = payload + header;
  pkt.mediaLen = m;
  *out = pkt;
  return true;
}

CutResult CutPackets(const uint8_t* data, size_t len, PacketSink sink, void* ctx) {
  CutResult result;
  // consumed never exceeds len, so these subtractions cannot wrap.
  while (len - result.consumed >= kLengthSize) {
    const uint8_t* packet = data + result.consumed;
    const uint32_t payloadLen = ReadLe32(packet);
    // An oversized length is reported at once, before waiting for bytes that could never fit the
    // receive buffer.
    if (payloadLen > kMaxPayload) {
      result.oversize = true;
      break;
    }
    // A partial packet is left unconsumed so the caller can keep its bytes and retry with more;
    // with len 10 and L = 12 the cut stops at consumed 0.
    if (len - result.consumed - kLengthSize < payloadLen) break;
    // consumed advances before the sink runs, so a packet whose sink asked to stop still counts as
    // consumed.
    result.consumed += kLengthSize + payloadLen;
    if (sink != nullptr && !sink(packet + kLengthSize, payloadLen, ctx)) {
      result.stopped = true;
      break;
    }
  }
  return result;
}

}  // namespace platform_packet
