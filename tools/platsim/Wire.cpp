/*
 * Builds and checks the simulator's packets, each a little-endian 32-bit length word followed by a
 * payload that starts with a type byte. Text packets carry one NUL-terminated string; media
 * packets carry fixed little-endian header fields and then the raw media bytes. Encoders write
 * fields in wire order with the Append helpers. Decoders read them back at fixed offsets, stop at
 * the first broken rule with a message in *error, and leave the fields read so far in the output.
 */
#include "platsim/Wire.h"

#include <cstdio>

namespace platsim {

// The caller must supply four readable bytes; for example, bytes 01 02 00 00 give 0x0201 = 513.
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t ReadLe16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

void AppendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void AppendLe16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

std::string EncodeTextPacket(const std::string& text) {
  std::string out;
  // The length counts the type byte and the terminator but not the length word itself, so "hi"
  // gives a length of 4 and an 8-byte packet.
  AppendLe32(out, uint32_t(text.size() + 2));
  out.push_back(kTextType);
  out += text;
  out.push_back('\0');
  return out;
}

bool DecodeTextPayload(const uint8_t* payload, size_t len, std::string* text, std::string* error) {
  text->clear();
  // Rejects payloads with no room for both the type byte and a terminator; on failure, text still
  // gets the bytes after the type byte so callers can report what arrived.
  if (len < 2 || payload[0] != uint8_t(kTextType)) {
    *error = len == 0 ? "empty payload" : "text packet too short or wrong type byte";
    if (len > 1) text->assign(reinterpret_cast<const char*>(payload) + 1, len - 1);
    return false;
  }
  bool terminated = payload[len - 1] == 0;
  // Drops the type byte and, when present, the final 0x00.
  size_t n = terminated ? len - 2 : len - 1;
  text->assign(reinterpret_cast<const char*>(payload) + 1, n);
  if (!terminated) {
    *error = "text packet without final 0x00";
    return false;
  }
  // An inner NUL would end the text early for any reader that treats it as a C string.
  if (text->find('\0') != std::string::npos) {
    *error = "NUL inside text packet";
    return false;
  }
  return true;
}

namespace {

uint32_t PackVideoFlags(const VideoFields& f) {
  // Bit 0 is the key flag, bits 1-12 the height, 13-19 the frame rate and 20-31 the width; wider
  // values are masked.
  return (f.key ? 1u : 0u) | (uint32_t(f.height) & 0xFFF) << 1 | (uint32_t(f.frameRate) & 0x7F) << 13 |
         (uint32_t(f.width) & 0xFFF) << 20;
}

uint32_t PackRecordTime(const RecordTime& t) {
  // The year is stored as an offset from 2012 in 6 bits, which covers 2012 to 2075; for example,
  // 2024 is stored as 12.
  return (uint32_t(t.year - 2012) & 0x3F) | (uint32_t(t.month) & 0xF) << 6 | (uint32_t(t.day) & 0x1F) << 10 |
         (uint32_t(t.hour) & 0x1F) << 15 | (uint32_t(t.minute) & 0x3F) << 20 |
         (uint32_t(t.second) & 0x3F) << 26;
}

std::string EncodeVideo(uint16_t kind, const VideoFields& f, uint32_t lastWord, const std::string& media) {
  std::string out;
  // 25 is the type byte plus six header fields: 2+2+4+4+4+4+4 = 24 bytes.
  AppendLe32(out, uint32_t(media.size() + 25));
  out.push_back(kMediaType);
  AppendLe16(out, 0);
  AppendLe16(out, kind);
  AppendLe32(out, f.timestamp);
  // Masked to 25 bits because DecodeMediaPayload rejects any higher bit.
  AppendLe32(out, uint32_t(media.size()) & 0x1FFFFFF);
  AppendLe32(out, f.frameNo);
  AppendLe32(out, PackVideoFlags(f));
  AppendLe32(out, lastWord);
  out += media;
  return out;
}

// Formats up to two unsigned values, truncating to 159 characters, and returns false so callers
// can return its result directly.
bool Fail(std::string* error, const char* fmt, unsigned a = 0, unsigned b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  *error = buf;
  return false;
}

}  // namespace

std::string EncodeLiveVideo(const VideoFields& f, const std::string& media) {
  return EncodeVideo(kKindLive, f, 0, media);
}

std::string EncodeRecordedVideo(const VideoFields& f, const RecordTime& t, const std::string& media) {
  return EncodeVideo(kKindRecorded, f, PackRecordTime(t), media);
}

std::string EncodeAudio(uint32_t timestamp, int sampleRate, int bitsPerSample, int channels, int codec,
                        const std::string& media) {
  std::string out;
  // 21 is the type byte plus 2+2+4+4+2+1+1+4 = 20 header bytes.
  AppendLe32(out, uint32_t(media.size() + 21));
  out.push_back(kMediaType);
  AppendLe16(out, 0);
  AppendLe16(out, kKindAudio);
  AppendLe32(out, timestamp);
  AppendLe32(out, uint32_t(media.size()) & 0x1FFFFFF);
  AppendLe16(out, uint16_t(sampleRate));
  out.push_back(char(bitsPerSample));
  // Channels go in the low nibble and the codec in the high nibble.
  out.push_back(char((channels & 0xF) | (codec & 0xF) << 4));
  AppendLe32(out, 0);
  out += media;
  return out;
}

size_t MediaOffset(uint16_t kind) {
  return 1 + (kind == kKindAudio ? kAudioHeader : kVideoHeader);
}

bool DecodeMediaPayload(const uint8_t* p, size_t len, MediaHeader* h, std::string* error) {
  *h = MediaHeader();
  // Five bytes are enough to read the type, word 0 and the kind, which together decide the header
  // size.
  if (len < 5) return Fail(error, "media packet of %u bytes has no header", unsigned(len));
  if (p[0] != uint8_t(kMediaType)) return Fail(error, "media packet type byte 0x%02x", p[0]);
  if (ReadLe16(p + 1) != 0) return Fail(error, "media header word 0 is 0x%04x, not 0", ReadLe16(p + 1));
  h->kind = ReadLe16(p + 3);
  if (h->kind != kKindLive && h->kind != kKindRecorded && h->kind != kKindAudio)
    return Fail(error, "unknown media kind 0x%04x", h->kind);
  size_t header = MediaOffset(h->kind);
  if (len < header)
    return Fail(error, "media packet of %u bytes shorter than its header %u", unsigned(len),
                unsigned(header));
  h->timestamp = ReadLe32(p + 5);
  uint32_t lenWord = ReadLe32(p + 9);
  if (lenWord >> 25) return Fail(error, "media length word 0x%08x has high bits set", lenWord);
  h->mediaLen = lenWord;
  // The packet must be exactly header plus media, so both extra and missing bytes fail.
  if (size_t(h->mediaLen) + header != len)
    return Fail(error, "media length %u does not match packet length %u", h->mediaLen, unsigned(len));
  if (h->kind == kKindAudio) {
    h->sampleRate = ReadLe16(p + 13);
    h->bitsPerSample = p[15];
    h->channels = p[16] & 0xF;
    h->codec = p[16] >> 4;
    h->reserved = ReadLe32(p + 17);
    if (h->reserved != 0) return Fail(error, "audio reserved word 0x%08x", h->reserved);
    return true;
  }
  h->frameNo = ReadLe32(p + 13);
  uint32_t flags = ReadLe32(p + 17);
  h->key = flags & 1;
  h->height = int((flags >> 1) & 0xFFF);
  h->frameRate = int((flags >> 13) & 0x7F);
  h->width = int(flags >> 20);
  uint32_t last = ReadLe32(p + 21);
  if (h->width == 0 || h->height == 0)
    return Fail(error, "video size %ux%u", unsigned(h->width), unsigned(h->height));
  if (h->kind == kKindLive) {
    h->reserved = last;
    if (last != 0) return Fail(error, "live video reserved word 0x%08x", last);
    return true;
  }
  RecordTime& t = h->recordTime;
  t.year = int(last & 0x3F) + 2012;
  t.month = int((last >> 6) & 0xF);
  t.day = int((last >> 10) & 0x1F);
  t.hour = int((last >> 15) & 0x1F);
  t.minute = int((last >> 20) & 0x3F);
  t.second = int(last >> 26);
  // Mirrors PackRecordTime; day 0 fails, but any day up to 31 passes whatever the month.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return Fail(error, "recorded time word 0x%08x out of range", last);
  return true;
}

}  // namespace platsim
