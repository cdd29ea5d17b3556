#pragma once

// Test-side encoder of the two device media frame formats (start-code and
// "TQAV"), and an Annex-B splitter that cuts an H.264 clip into access units.
// The header builders take raw field values so tests can also build broken
// headers; DeviceFrameEncoder turns a clip into a well-formed device stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camlink_test {

using Bytes = std::vector<uint8_t>;

// Reads a whole file; empty when it can't be read.
Bytes ReadFileBytes(const std::string& path);

// ---- Annex-B access units -------------------------------------------------

struct AccessUnit {
  Bytes bytes;       // the unit's NAL units with their start codes, as in the file
  bool key = false;  // holds an IDR slice
};

// Cuts an Annex-B byte stream into access units. A unit begins at an access
// unit delimiter, SPS, PPS or SEI that follows a slice, or at a slice whose
// first_mb_in_slice is 0 after a slice. Concatenating the units gives the input.
std::vector<AccessUnit> SplitAccessUnits(const Bytes& annexb);

// ---- Calendar time as the device packs it --------------------------------

struct DateTime {
  int year = 2024;
  int month = 5;  // 1-12
  int day = 17;
  int hour = 13;
  int minute = 45;
  int second = 30;
};

DateTime AddSeconds(const DateTime& t, int64_t seconds);
// Seconds since the epoch of t read as UTC (tests run the parsers with TZ=UTC0).
int64_t EpochSecondsUtc(const DateTime& t);
// Start-code format word: month 1-12, day 1-31.
uint32_t PackStartCodeDate(const DateTime& t);
// "TQAV" word: the device stores the month from 0 and the day one short.
uint32_t PackTqavDate(const DateTime& t);

// ---- Start-code format ----------------------------------------------------

struct StartCodeVideo {
  bool key = true;
  uint8_t seq = 1;
  int width = 640;  // pixels; width/8 may use 10 bits
  int height = 360;
  int frameRate = 25;
  int attr1 = 0;  // 3 bits
  int attr2 = 0;  // 4 bits
  DateTime time;  // I-frames only
};

// 00 00 01 FC 16-byte header or 00 00 01 FD 8-byte header, then the payload.
Bytes StartCodeVideoFrame(const StartCodeVideo& v, const uint8_t* payload, size_t n);
Bytes StartCodeAudioFrame(uint8_t encodeType, uint8_t rateCode, const uint8_t* payload, size_t n);
Bytes StartCodeInfoFrame(uint8_t subtype, const uint8_t* payload, size_t n);

// ---- "TQAV" format ---------------------------------------------------------

constexpr uint8_t kTqavIFrame = 0xFC;
constexpr uint8_t kTqavPFrame = 0xFD;
constexpr uint8_t kTqavPFrameFE = 0xFE;
constexpr uint8_t kTqavAudio = 0xFA;
constexpr uint8_t kTqavInfo = 0xF1;

struct TqavHeader {
  uint8_t kind = kTqavIFrame;
  uint8_t infoKind = 0;  // 0xF1 frames: 6 text, 5 other
  uint32_t seq = 1;
  DateTime time;
  Bytes extension;
  bool corruptChecksum = false;
  int64_t totalOverride = -1;  // >= 0: written instead of the true total length
};

// Video extension: the 0x80 block {scan code, width/8, height/8} and the 0x81
// block {-, encode code, frame rate}, in that order unless codecFirst.
Bytes TqavVideoExtension(int scanCode, int width, int height, int encodeCode, int frameRate,
                         bool codecFirst = false);
Bytes TqavAudioExtension(uint8_t channels, uint8_t encodeType, uint8_t rateCode);
// "TEXT", 4 unused bytes, the 32-bit length (declaredLen, or the true length when negative), the text.
Bytes TqavTextPayload(const std::string& text, int64_t declaredLen = -1);

// 24-byte header, extension, payload, 8-byte trailer.
Bytes TqavFrame(const TqavHeader& h, const uint8_t* payload, size_t n);

// ---- Whole streams ----------------------------------------------------------

enum class DeviceFormat { kStartCode, kTqav };

// Where one encoded frame sits in the stream and what a parser should report.
struct EncodedFrame {
  size_t offset = 0;       // of the frame header in the stream
  size_t headerBytes = 0;  // header (+ extension) before the payload
  size_t payloadBytes = 0;
  size_t totalBytes = 0;
  bool key = false;
  uint32_t seq = 0;
  DateTime time;       // wall time of the frame
  int indexInGop = 0;  // frames since the last key frame
};

// Wraps access units one after another as device video frames: sequence
// numbers count every video frame (one byte wrapping 255 -> 0 in the
// start-code format), key units become I-frames, the others P-frames, and the
// frame time advances by one second every frameRate frames.
class DeviceFrameEncoder {
 public:
  DeviceFrameEncoder(DeviceFormat format, int width, int height, int frameRate, DateTime start,
                     uint32_t firstSeq = 1);

  const EncodedFrame& AddVideo(const AccessUnit& au);
  void AddRaw(const Bytes& bytes);  // e.g. an audio or information frame

  const Bytes& Stream() const { return m_stream; }
  const std::vector<EncodedFrame>& Frames() const { return m_frames; }

 private:
  DeviceFormat m_format;
  int m_width;
  int m_height;
  int m_frameRate;
  DateTime m_start;
  uint32_t m_seq;
  int m_count = 0;
  int m_sinceKey = 0;
  Bytes m_stream;
  std::vector<EncodedFrame> m_frames;
};

// Convenience: the whole clip in one format.
DeviceFrameEncoder EncodeClip(DeviceFormat format, const std::vector<AccessUnit>& units, int width,
                              int height, int frameRate, DateTime start = DateTime(), uint32_t firstSeq = 1);

}  // namespace camlink_test
