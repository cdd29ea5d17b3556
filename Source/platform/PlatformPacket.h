#pragma once

// Packet framing of every platform connection, as pure functions on byte
// spans: a 4-byte little-endian payload length L, then L payload bytes whose
// first byte is the packet type. No I/O here; CTcpClient and the fuzz targets
// call these.

#include <cstddef>
#include <cstdint>

namespace platform_packet {

constexpr size_t kLengthSize = 4;
// Largest L in either direction, so a whole packet fits the receive buffer.
constexpr uint32_t kMaxPayload = 262140;
constexpr size_t kRecvBufSize = kMaxPayload + kLengthSize;  // 262144

constexpr uint8_t kTypeText = '0';
constexpr uint8_t kTypeMedia = 'V';
constexpr uint16_t kKindLive = 'V';
constexpr uint16_t kKindRecorded = 'R';
constexpr uint16_t kKindAudio = 'A';

// Whole-packet sizes excluding the media bytes.
constexpr size_t kTextOverhead = 6;      // length, '0', terminating 0x00
constexpr size_t kVideoHeaderSize = 29;  // live and recorded video
constexpr size_t kAudioHeaderSize = 25;

// The media length field is 25 bits wide.
constexpr uint32_t kMaxMediaLen = (1u << 25) - 1;

// Every field keeps only the low bits its wire slot has room for.
struct VideoHeader {
  uint32_t timestamp = 0;  // milliseconds
  uint32_t mediaLen = 0;   // 25 bits
  uint32_t frameNo = 0;
  bool keyFrame = false;
  uint32_t width = 0;      // 12 bits
  uint32_t height = 0;     // 12 bits
  uint32_t frameRate = 0;  // 7 bits
};

struct RecordTime {
  uint32_t yearSince2012 = 0;  // 6 bits
  uint32_t month = 0;          // 4 bits
  uint32_t day = 0;            // 5 bits
  uint32_t hour = 0;           // 5 bits
  uint32_t minute = 0;         // 6 bits
  uint32_t second = 0;         // 6 bits
};

struct AudioHeader {
  uint32_t timestamp = 0;
  uint32_t mediaLen = 0;       // 25 bits
  uint32_t sampleRate = 0;     // 16 bits, Hz
  uint32_t bitsPerSample = 0;  // 8 bits
  uint32_t channels = 0;       // 4 bits
  uint32_t codec = 0;          // 4 bits
};

uint32_t ReadLe32(const uint8_t* p);
void WriteLe32(uint8_t* p, uint32_t v);

// Writes a text packet (length, '0', the n text bytes, 0x00) into out.
// Returns n + 6, or 0 if it does not fit cap or would exceed kMaxPayload.
size_t EncodeTextPacket(uint8_t* out, size_t cap, const char* text, size_t n);

// Write the 29-byte (video) or 25-byte (audio) header of a media packet; the
// media bytes go right after it. L is derived from mediaLen.
void EncodeLiveVideoHeader(uint8_t* out, const VideoHeader& h);
void EncodeRecordedVideoHeader(uint8_t* out, const VideoHeader& h, const RecordTime& t);
void EncodeAudioHeader(uint8_t* out, const AudioHeader& h);

// A media packet read back from its payload (the bytes after the length word).
struct MediaPacket {
  uint16_t kind = 0;               // kKindLive, kKindRecorded or kKindAudio
  VideoHeader video;               // live and recorded
  RecordTime time;                 // recorded only
  AudioHeader audio;               // audio only
  const uint8_t* media = nullptr;  // points into the payload
  size_t mediaLen = 0;
};

// Reads a media packet's payload. False if it is not a media packet of a
// known kind, the header is cut short, or the media length field disagrees
// with the payload length.
bool DecodeMediaPayload(const uint8_t* payload, size_t len, MediaPacket* out);

// Receive cutting. Calls sink once per complete packet at the front of data
// with the payload (L bytes, starting at the type byte); the sink returns
// false to stop the cut (e.g. the connection was closed under it).
using PacketSink = bool (*)(const uint8_t* payload, uint32_t len, void* ctx);

struct CutResult {
  size_t consumed = 0;    // bytes of whole packets handed to the sink
  bool oversize = false;  // a length word above kMaxPayload: the stream is lost
  bool stopped = false;   // the sink asked to stop
};

CutResult CutPackets(const uint8_t* data, size_t len, PacketSink sink, void* ctx);

}  // namespace platform_packet
