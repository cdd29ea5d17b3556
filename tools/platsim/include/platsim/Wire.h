// Packet framing of the platform link as the servers see it: a little-endian
// length word, then a payload whose first byte says what it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platsim {

constexpr uint32_t kMaxPayload = 262140;  // largest L the agent accepts
constexpr char kTextType = '0';
constexpr char kMediaType = 'V';
constexpr uint16_t kKindLive = 'V';
constexpr uint16_t kKindRecorded = 'R';
constexpr uint16_t kKindAudio = 'A';
constexpr size_t kVideoHeader = 24;  // bytes after the type byte
constexpr size_t kAudioHeader = 20;

uint32_t ReadLe32(const uint8_t* p);
uint16_t ReadLe16(const uint8_t* p);
void AppendLe32(std::string& out, uint32_t v);
void AppendLe16(std::string& out, uint16_t v);

// Length word, '0', text, one 0x00.
std::string EncodeTextPacket(const std::string& text);

// Takes the payload of a text packet apart. False (with *error) when the
// type byte, the terminator or an embedded NUL is wrong; *text still gets the
// bytes between the type byte and the end, minus a final NUL if present.
bool DecodeTextPayload(const uint8_t* payload, size_t len, std::string* text, std::string* error);

struct RecordTime {
  int year = 0;  // full year
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct MediaHeader {
  uint16_t kind = 0;  // kKindLive, kKindRecorded or kKindAudio
  uint32_t timestamp = 0;
  uint32_t mediaLen = 0;
  // Video (live and recorded)
  uint32_t frameNo = 0;
  bool key = false;
  int width = 0, height = 0, frameRate = 0;
  uint32_t reserved = 0;  // live: must be 0
  RecordTime recordTime;  // recorded only
  // Audio
  int sampleRate = 0, bitsPerSample = 0, channels = 0, codec = 0;
};

struct VideoFields {
  int width = 0, height = 0, frameRate = 0;
  bool key = false;
  uint32_t frameNo = 0, timestamp = 0;
};

std::string EncodeLiveVideo(const VideoFields& f, const std::string& media);
std::string EncodeRecordedVideo(const VideoFields& f, const RecordTime& t, const std::string& media);
std::string EncodeAudio(uint32_t timestamp, int sampleRate, int bitsPerSample, int channels, int codec,
                        const std::string& media);

// Checks every field of a media packet's payload (type byte included) against
// the layout and its length word. On success *header is filled and the media
// bytes start at payload + MediaOffset(kind).
bool DecodeMediaPayload(const uint8_t* payload, size_t len, MediaHeader* header, std::string* error);
size_t MediaOffset(uint16_t kind);

}  // namespace platsim
