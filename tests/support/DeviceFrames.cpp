/*
 * Builds device media streams for tests. Little-endian writers and a bit packer feed header
 * builders for the start-code and TQAV formats, and SplitAccessUnits cuts an H.264 Annex-B clip
 * into units that DeviceFrameEncoder wraps one by one. The encoder appends each frame to one byte
 * stream and records where it sits, plus the sequence number, time and place in its group that a
 * parser should report. Calendar times go through EpochSecondsUtc and AddSeconds, both of which
 * treat the fields as UTC.
 */
#include "support/DeviceFrames.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <iterator>

namespace camlink_test {

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives the same empty result as an empty file.
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Low byte first: PutLE24 of 0x123456 writes 56 34 12.
void PutLE16(Bytes& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void PutLE24(Bytes& out, uint32_t v) {
  PutLE16(out, v);
  out.push_back((v >> 16) & 0xFF);
}
void PutLE32(Bytes& out, uint32_t v) {
  PutLE16(out, v);
  PutLE16(out, v >> 16);
}

// Start codes of an Annex-B stream: position of the first 00 and its length (3 or 4).
struct StartCode {
  size_t pos;
  size_t len;
};

std::vector<StartCode> FindStartCodes(const Bytes& b) {
  std::vector<StartCode> out;
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero just before 00 00 01 makes a 4-byte code unless that zero already lies inside the
      // previous code. For example, 00 00 00 01 65 gives {0, 4}.
      if (i > 0 && b[i - 1] == 0 && (out.empty() || out.back().pos + out.back().len <= i - 1))
        out.push_back({i - 1, 4});
      else
        out.push_back({i, 3});
      // Moves to the 01 byte so the loop increment resumes just after the code.
      i += 2;
    }
  }
  return out;
}

bool IsSlice(int type) {
  return type == 1 || type == 5;
}

// From the top bit down the word holds year 6 bits, month 4, day 5, hour 5, minute 6 and second 6.
// The masks drop higher bits, so a year offset of 64 packs as 0.
uint32_t PackDate(int yearSince2000, int month, int day, int hour, int minute, int second) {
  return (uint32_t(yearSince2000 & 0x3F) << 26) | (uint32_t(month & 0x0F) << 22) |
         (uint32_t(day & 0x1F) << 17) | (uint32_t(hour & 0x1F) << 12) | (uint32_t(minute & 0x3F) << 6) |
         uint32_t(second & 0x3F);
}

}  // namespace

std::vector<AccessUnit> SplitAccessUnits(const Bytes& annexb) {
  std::vector<AccessUnit> units;
  const std::vector<StartCode> codes = FindStartCodes(annexb);
  if (codes.empty()) return units;
  bool sliceSeen = false;
  size_t unitStart = 0;  // the first unit also takes any bytes before the first start code
  bool key = false;
  for (size_t k = 0; k < codes.size(); ++k) {
    // hdr indexes the NAL header byte. A start code that ends the buffer has no header byte and
    // ends the scan.
    const size_t hdr = codes[k].pos + codes[k].len;
    if (hdr >= annexb.size()) break;
    // The low 5 bits of the NAL header are nal_unit_type: 1 and 5 are slices, and 5 is IDR.
    const int type = annexb[hdr] & 0x1F;
    bool begins = false;
    // Delimiters (9), SPS (7), PPS (8) and SEI (6) open a unit only after a slice, so parameter
    // sets before the first slice stay in the unit they precede.
    if (sliceSeen) {
      if (type == 9 || type == 7 || type == 8 || type == 6) begins = true;
      // first_mb_in_slice is ue(v): 0 is the single bit 1.
      if (IsSlice(type) && hdr + 1 < annexb.size() && (annexb[hdr + 1] & 0x80)) begins = true;
    }
    if (begins) {
      // The finished unit ends just before this start code, so a 4-byte code's leading zero goes
      // to the new unit.
      units.push_back({Bytes(annexb.begin() + unitStart, annexb.begin() + codes[k].pos), key});
      unitStart = codes[k].pos;
      sliceSeen = false;
      key = false;
    }
    if (IsSlice(type)) sliceSeen = true;
    if (type == 5) key = true;
  }
  // The last unit runs to the end of the input, so concatenating the units gives back every byte.
  units.push_back({Bytes(annexb.begin() + unitStart, annexb.end()), key});
  return units;
}

DateTime AddSeconds(const DateTime& t, int64_t seconds) {
  // Going through epoch seconds lets gmtime_r carry into the other fields: 23:59:50 plus 15 gives
  // 00:00:05 on the next day, and negative seconds go back.
  const time_t s = static_cast<time_t>(EpochSecondsUtc(t) + seconds);
  struct tm r;
  gmtime_r(&s, &r);
  DateTime out;
  out.year = r.tm_year + 1900;
  out.month = r.tm_mon + 1;
  out.day = r.tm_mday;
  out.hour = r.tm_hour;
  out.minute = r.tm_min;
  out.second = r.tm_sec;
  return out;
}

int64_t EpochSecondsUtc(const DateTime& t) {
  struct tm r = {};
  r.tm_year = t.year - 1900;
  r.tm_mon = t.month - 1;
  r.tm_mday = t.day;
  r.tm_hour = t.hour;
  r.tm_min = t.minute;
  r.tm_sec = t.second;
  // timegm reads the fields as UTC and normalizes values out of range, so 32 January becomes 1
  // February.
  return static_cast<int64_t>(timegm(&r));
}

uint32_t PackStartCodeDate(const DateTime& t) {
  return PackDate(t.year - 2000, t.month, t.day, t.hour, t.minute, t.second);
}

uint32_t PackTqavDate(const DateTime& t) {
  // For 17 May the TQAV word holds month 4 and day 16, where the start-code word holds 5 and 17.
  return PackDate(t.year - 2000, t.month - 1, t.day - 1, t.hour, t.minute, t.second);
}

Bytes StartCodeVideoFrame(const StartCodeVideo& v, const uint8_t* payload, size_t n) {
  // Key frames add 4 attribute bytes and a 4-byte date, giving a 16-byte header against 8 for
  // other frames.
  Bytes out = {0x00, 0x00, 0x01, uint8_t(v.key ? 0xFC : 0xFD)};
  if (v.key) {
    const int w8 = v.width / 8;
    const int h8 = v.height / 8;
    // width/8 and height/8 may take 10 bits: the low 8 go in their own bytes and the top 2 go in
    // bits 4-5 and 6-7 here. Width 2560 gives 320, so its byte is 0x40 and its top bits are 1.
    out.push_back(uint8_t((v.attr2 & 0x0F) | ((w8 >> 8) & 0x3) << 4 | ((h8 >> 8) & 0x3) << 6));
    out.push_back(uint8_t((v.frameRate & 0x1F) | (v.attr1 & 0x7) << 5));
    out.push_back(uint8_t(w8 & 0xFF));
    out.push_back(uint8_t(h8 & 0xFF));
    PutLE32(out, PackStartCodeDate(v.time));
  }
  // A 24-bit payload length and the one-byte sequence number end every video header.
  PutLE24(out, static_cast<uint32_t>(n));
  out.push_back(v.seq);
  out.insert(out.end(), payload, payload + n);
  return out;
}

Bytes StartCodeAudioFrame(uint8_t encodeType, uint8_t rateCode, const uint8_t* payload, size_t n) {
  // Audio and information frames share an 8-byte header: start code and kind, two type bytes, then
  // a 16-bit payload length.
  Bytes out = {0x00, 0x00, 0x01, 0xFA, encodeType, rateCode};
  PutLE16(out, static_cast<uint32_t>(n));
  out.insert(out.end(), payload, payload + n);
  return out;
}

Bytes StartCodeInfoFrame(uint8_t subtype, const uint8_t* payload, size_t n) {
  Bytes out = {0x00, 0x00, 0x01, 0xF9, subtype, 0x00};
  PutLE16(out, static_cast<uint32_t>(n));
  out.insert(out.end(), payload, payload + n);
  return out;
}

Bytes TqavVideoExtension(int scanCode, int width, int height, int encodeCode, int frameRate,
                         bool codecFirst) {
  // Width and height are divided by 8 and cast to one byte: 1920 gives 240.
  const Bytes video = {0x80, uint8_t(scanCode), uint8_t(width / 8), uint8_t(height / 8)};
  const Bytes codec = {0x81, 0x00, uint8_t(encodeCode), uint8_t(frameRate)};
  const Bytes& first = codecFirst ? codec : video;
  const Bytes& second = codecFirst ? video : codec;
  // Sized up front: growing a copy by insert draws a false -Warray-bounds
  // from GCC 12 at -O3.
  Bytes out(first.size() + second.size());
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + static_cast<std::ptrdiff_t>(first.size()));
  return out;
}

Bytes TqavAudioExtension(uint8_t channels, uint8_t encodeType, uint8_t rateCode) {
  return {0x82, channels, encodeType, rateCode};
}

Bytes TqavTextPayload(const std::string& text, int64_t declaredLen) {
  Bytes out = {'T', 'E', 'X', 'T', 0, 0, 0, 0};
  // A negative declaredLen writes the true length; any other value lets a test declare a length
  // that differs from the text.
  PutLE32(out, static_cast<uint32_t>(declaredLen < 0 ? int64_t(text.size()) : declaredLen));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes TqavFrame(const TqavHeader& h, const uint8_t* payload, size_t n) {
  // The total counts the 24-byte header, the extension, the payload and the 8-byte trailer. A key
  // frame with an 8-byte extension and a 1000-byte payload totals 1040.
  const size_t total = 24 + h.extension.size() + n + 8;
  Bytes out = {'T', 'Q', 'A', 'V', h.kind, h.infoKind, 0x00, 0x00};
  PutLE32(out, h.seq);
  PutLE32(out, static_cast<uint32_t>(h.totalOverride >= 0 ? h.totalOverride : int64_t(total)));
  PutLE32(out, PackTqavDate(h.time));
  out.push_back(0x00);
  out.push_back(0x00);
  // Offset 22 holds the extension length in one byte, and offset 23 gets the checksum next.
  out.push_back(uint8_t(h.extension.size()));
  unsigned sum = 0x27;
  // The checksum is 0x27 plus header bytes 4 through 22, modulo 256. corruptChecksum adds one to
  // it.
  for (size_t i = 4; i < 23; ++i) sum += out[i];
  out.push_back(uint8_t((sum + (h.corruptChecksum ? 1 : 0)) & 0xFF));
  out.insert(out.end(), h.extension.begin(), h.extension.end());
  out.insert(out.end(), payload, payload + n);
  // Trailer: not read by the agent; the frame length again and a fixed tag.
  PutLE32(out, static_cast<uint32_t>(total));
  out.insert(out.end(), {'t', 'q', 'e', 'n'});
  return out;
}

DeviceFrameEncoder::DeviceFrameEncoder(DeviceFormat format, int width, int height, int frameRate,
                                       DateTime start, uint32_t firstSeq)
    : m_format(format),
      m_width(width),
      m_height(height),
      m_frameRate(frameRate),
      m_start(start),
      m_seq(firstSeq) {}

const EncodedFrame& DeviceFrameEncoder::AddVideo(const AccessUnit& au) {
  // The count resets before the frame is recorded, so a key frame reports indexInGop 0 and the
  // next frame 1.
  if (au.key) m_sinceKey = 0;
  EncodedFrame f;
  f.offset = m_stream.size();
  f.key = au.key;
  // The start-code format keeps only the low byte, so sequence 256 is written as 0.
  f.seq = m_format == DeviceFormat::kStartCode ? (m_seq & 0xFF) : m_seq;
  // Integer division: at 25 fps, frames 0-24 carry the start time and frames 25-49 one second
  // later.
  f.time = AddSeconds(m_start, m_count / m_frameRate);
  f.indexInGop = m_sinceKey;
  f.payloadBytes = au.bytes.size();

  Bytes frame;
  if (m_format == DeviceFormat::kStartCode) {
    StartCodeVideo v;
    v.key = au.key;
    v.seq = static_cast<uint8_t>(f.seq);
    v.width = m_width;
    v.height = m_height;
    v.frameRate = m_frameRate;
    v.time = f.time;
    frame = StartCodeVideoFrame(v, au.bytes.data(), au.bytes.size());
    // These match StartCodeVideoFrame's header sizes of 16 for key frames and 8 otherwise.
    f.headerBytes = au.key ? 16 : 8;
  } else {
    TqavHeader h;
    h.kind = au.key ? kTqavIFrame : kTqavPFrame;
    h.seq = f.seq;
    h.time = f.time;
    if (au.key) h.extension = TqavVideoExtension(1, m_width, m_height, 1, m_frameRate);
    frame = TqavFrame(h, au.bytes.data(), au.bytes.size());
    // A key frame's two 4-byte extension blocks make its header 32 bytes; a P-frame's is 24.
    f.headerBytes = 24 + h.extension.size();
  }
  f.totalBytes = frame.size();
  m_stream.insert(m_stream.end(), frame.begin(), frame.end());
  m_frames.push_back(f);
  ++m_seq;
  ++m_count;
  ++m_sinceKey;
  // The reference points into m_frames, so a later AddVideo may reallocate and move it; copy the
  // record if it must outlive the next call.
  return m_frames.back();
}

// Raw bytes get no record and no sequence number, but the offsets of later frames include them.
void DeviceFrameEncoder::AddRaw(const Bytes& bytes) {
  m_stream.insert(m_stream.end(), bytes.begin(), bytes.end());
}

DeviceFrameEncoder EncodeClip(DeviceFormat format, const std::vector<AccessUnit>& units, int width,
                              int height, int frameRate, DateTime start, uint32_t firstSeq) {
  DeviceFrameEncoder enc(format, width, height, frameRate, start, firstSeq);
  for (const AccessUnit& au : units) enc.AddVideo(au);
  return enc;
}

}  // namespace camlink_test
