/*
 * Provides the golden media header table and its helpers for both encode and decode tests. Each
 * row pairs the header fields as passed in with the fields the wire keeps after cutting them to
 * their bits, plus the expected header as spaced hex. Hex turns that text into bytes, and Video,
 * When and Audio fill the header structs from positional arguments. MediaBytes makes the media
 * that a decode test appends after a header.
 */
#pragma once

// Golden media packet headers shared by the codec tests and the client's
// wire tests: each case gives the fields as handed in (some wider than their
// bits), the fields as the wire keeps them, and the exact header bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatformPacket.h"

namespace platform_test {

namespace pp = platform_packet;

// Reads only the digits 0-9 and A-F, two at a time, into one byte each. Anything else, including
// spaces and lowercase a-f, is skipped, and a lone last digit is dropped. For example "1E 00"
// gives {0x1E, 0x00}, while "1e" gives nothing.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline pp::VideoHeader Video(uint32_t ts, uint32_t m, uint32_t frameNo, bool key, uint32_t w, uint32_t h,
                             uint32_t fps) {
  pp::VideoHeader v;
  v.timestamp = ts;
  v.mediaLen = m;
  v.frameNo = frameNo;
  v.keyFrame = key;
  v.width = w;
  v.height = h;
  v.frameRate = fps;
  return v;
}

// The year is counted from 2012; the playback test passes 2015 and reads back 3.
inline pp::RecordTime When(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  pp::RecordTime t;
  t.yearSince2012 = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

inline pp::AudioHeader Audio(uint32_t ts, uint32_t m, uint32_t rate, uint32_t bits, uint32_t ch,
                             uint32_t codec) {
  pp::AudioHeader a;
  a.timestamp = ts;
  a.mediaLen = m;
  a.sampleRate = rate;
  a.bitsPerSample = bits;
  a.channels = ch;
  a.codec = codec;
  return a;
}

// Parts a kind does not carry stay default-built (noVideo, noTime, noAudio), and the decode test
// compares only the parts its kind uses.
struct MediaCase {
  const char* name;
  uint16_t kind;
  pp::VideoHeader video, videoOnWire;
  pp::RecordTime time, timeOnWire;
  pp::AudioHeader audio, audioOnWire;
  const char* header;  // hex of the 29- or 25-byte header
};

inline std::vector<MediaCase> MediaCases() {
  const pp::VideoHeader noVideo;
  const pp::RecordTime noTime;
  const pp::AudioHeader noAudio;
  // The CutToTheirBits rows show that only low bits are kept. Width 0x1FFF is sent as 0xFFF,
  // height 0x1001 as 1, frame rate 200 as 72 and media length 0x2000005 as 5. In record time, 64
  // wraps to 0 for year and second, while hour 31 and minute 63 survive. Audio keeps 0x2345 of
  // rate 0x12345, and 4 bits each of channels and codec.
  return {
      {"LiveKeyFrame1080p", pp::kKindLive, Video(0x11223344, 5, 7, true, 1920, 1080, 25),
       Video(0x11223344, 5, 7, true, 1920, 1080, 25), noTime, noTime, noAudio, noAudio,
       "1E000000 56 0000 5600 44332211 05000000 07000000 71280378 00000000"},
      {"LiveFieldsCutToTheirBits", pp::kKindLive, Video(0, 0x2000005, 0xFFFFFFFF, false, 0x1FFF, 0x1001, 200),
       Video(0, 5, 0xFFFFFFFF, false, 0xFFF, 1, 72), noTime, noTime, noAudio, noAudio,
       "1E000000 56 0000 5600 00000000 05000000 FFFFFFFF 0200F9FF 00000000"},
      {"RecordedWithTime", pp::kKindRecorded, Video(123456, 4, 99, true, 640, 360, 30),
       Video(123456, 4, 99, true, 640, 360, 30), When(13, 6, 15, 10, 30, 45), When(13, 6, 15, 10, 30, 45),
       noAudio, noAudio, "1D000000 56 0000 5200 40E20100 04000000 63000000 D1C20328 8D3DE5B5"},
      {"RecordedTimeCutToTheirBits", pp::kKindRecorded, Video(0, 0, 1, false, 0, 0, 0),
       Video(0, 0, 1, false, 0, 0, 0), When(64, 16, 32, 31, 63, 64), When(0, 0, 0, 31, 63, 0), noAudio,
       noAudio, "19000000 56 0000 5200 00000000 00000000 01000000 00000000 0080FF03"},
      {"Audio", pp::kKindAudio, noVideo, noVideo, noTime, noTime, Audio(1000, 3, 8000, 16, 1, 3),
       Audio(1000, 3, 8000, 16, 1, 3), "18000000 56 0000 4100 E8030000 03000000 401F 10 31 00000000"},
      {"AudioFieldsCutToTheirBits", pp::kKindAudio, noVideo, noVideo, noTime, noTime,
       Audio(0xFFFFFFFF, 0x2000002, 0x12345, 0x1FF, 0x1F, 0x12), Audio(0xFFFFFFFF, 2, 0x2345, 0xFF, 0xF, 2),
       "17000000 56 0000 4100 FFFFFFFF 02000000 4523 FF 2F 00000000"},
  };
}

// The media bytes that follow a case's header.
inline std::vector<uint8_t> MediaBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  // Byte i is 0xA0 + i wrapped to 8 bits, so MediaBytes(3) is A0 A1 A2. The distinct values let a
  // test spot a shifted or truncated copy.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

}  // namespace platform_test
