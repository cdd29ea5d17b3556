#include "media/StdStream.h"

#include <algorithm>
#include <cstring>

#include "media/FrameFields.h"

namespace {
constexpr uint32_t kMagic = 0x54514156;  // "TQAV"
constexpr char kMagicText[4] = {'T', 'Q', 'A', 'V'};

// Header layout, offsets from the byte behind the magic.
constexpr int kHeaderRest = 20;  // 24-byte header minus the magic
constexpr int kKindOff = 0;
constexpr int kInfoKindOff = 1;
constexpr int kZeroOff = 3;
constexpr int kSeqOff = 4;
constexpr int kTotalOff = 8;
constexpr int kDateOff = 12;
constexpr int kExtLenOff = 18;
constexpr int kChecksumOff = 19;
constexpr int kHeaderSize = 24;
constexpr int kTrailerSize = 8;

constexpr uint8_t kKindIFrame = 0xFC;
constexpr uint8_t kKindPFrame = 0xFD;
constexpr uint8_t kKindPFrameFE = 0xFE;
constexpr uint8_t kKindAudio = 0xFA;
constexpr uint8_t kKindInfo = 0xF1;

constexpr uint8_t kInfoText = 6;
constexpr uint8_t kInfoOther = 5;
constexpr int kTextHeader = 12;  // "TEXT", 4 bytes not read, 32-bit text length

constexpr uint8_t kVideoBlockTag = 0x80;
constexpr uint8_t kCodecBlockTag = 0x81;
}  // namespace

bool StdStream::IsHeader(const uint32_t* sync) {
  return *sync == kMagic;
}

bool StdStream::CheckNext() {
  const int n = std::min(m_avail, 4);
  return memcmp(m_p, kMagicText, n) == 0;
}

bool StdStream::SkipDamagedHeader() {
  H264_FRAME_INFO* f = TakeRecord();
  f->pheader = m_p;
  f->pcontent = m_p;
  f->length = 4;
  f->framelen = 0;
  m_p += 4;
  m_avail -= 4;
  m_need = 0;
  return true;
}

bool StdStream::ParseVideoExtension(const uint8_t* ext, int extLen, H264_FRAME_INFO* f) {
  if (extLen < 8) return false;
  const uint8_t* video = nullptr;
  const uint8_t* codec = nullptr;
  if (ext[0] == kVideoBlockTag && ext[4] == kCodecBlockTag) {
    video = ext;
    codec = ext + 4;
  } else if (ext[0] == kCodecBlockTag && ext[4] == kVideoBlockTag) {
    codec = ext;
    video = ext + 4;
  } else {
    return false;
  }
  if (f == nullptr) return true;
  switch (video[1]) {  // scan code
    case 1:
      f->attr1 = 1;
      break;
    case 0:
      f->attr1 = 2;
      break;
    case 2:
      f->attr1 = 0;
      break;
    default:
      break;
  }
  f->width = 8 * video[2];
  f->height = 8 * video[3];
  if (codec[2] == 1) {
    f->encode = 2;
  } else if (codec[2] == 2) {
    f->encode = 2;
    f->attr2 = 2;
  }
  f->framerate = codec[3];
  return true;
}

bool StdStream::ParseHeader() {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m_p);
  if (m_avail < kHeaderRest || b[kZeroOff] != 0) return false;
  const int extLen = b[kExtLenOff];
  if (m_avail < kHeaderRest + extLen) return false;
  m_extlen = extLen;
  uint8_t sum = 0x27;
  for (int i = 0; i < kChecksumOff; ++i) sum += b[i];
  if (sum != b[kChecksumOff]) return SkipDamagedHeader();

  const int64_t total = ReadLE32(b + kTotalOff);
  int64_t payload = total - kHeaderSize - extLen - kTrailerSize;
  // A length that can't even hold the header, extension and trailer is not a frame.
  if (payload < 0) return SkipDamagedHeader();
  // Far beyond the buffer anyway: such a frame is given up on as too large.
  payload = std::min<int64_t>(payload, kBufferSize * 2);

  const uint8_t kind = b[kKindOff];
  const uint8_t* ext = b + kHeaderRest;
  const uint8_t* body = ext + extLen;
  const bool textInfo = kind == kKindInfo && b[kInfoKindOff] == kInfoText;
  // An information text is recognised by its first payload bytes: wait for them.
  if (textInfo && m_avail < kHeaderRest + extLen + std::min<int64_t>(payload, kTextHeader)) return false;
  if (kind == kKindIFrame && !ParseVideoExtension(ext, extLen, nullptr)) return false;

  H264_FRAME_INFO* f = TakeRecord();
  const PackedDate date = UnpackDeviceDate(ReadLE32(b + kDateOff));
  SetFrameDate(f, date);
  // The device counts the month from 0 and the day one short here.
  f->timestamp =
      ClampToInt32(LocalSeconds(date.year, date.month, date.day + 1, date.hour, date.minute, date.second));
  f->length = ClampToInt32(total);
  f->framelen = static_cast<int32_t>(payload);
  f->pcontent = reinterpret_cast<const char*>(body);
  int64_t need = payload + kTrailerSize;
  const uint32_t seq = ReadLE32(b + kSeqOff);

  switch (kind) {
    case kKindIFrame:
      f->type = kFrameTypeVideo;
      f->subtype = kVideoIFrame;
      m_lastseq = seq;
      ParseVideoExtension(ext, extLen, f);
      m_encode = f->encode;
      m_framerate = f->framerate;
      m_width = f->width;
      m_height = f->height;
      break;
    case kKindPFrame:
    case kKindPFrameFE: {
      f->type = kFrameTypeVideo;
      f->subtype = kind == kKindPFrame ? kVideoPFrame : kVideoPFrameFE;
      f->encode = m_encode;
      f->framerate = m_framerate;
      f->width = m_width;
      f->height = m_height;
      if (m_lastseq == 0) m_lastseq = seq;
      if (uint64_t(seq) > uint64_t(m_lastseq) + 1 || seq < m_lastseq) {
        // After a lost frame: cut one byte short and never delivered.
        if (payload > 0) {
          f->framelen = static_cast<int32_t>(payload - 1);
          --need;
        }
        m_curDamaged = true;
      }
      m_lastseq = seq;
      break;
    }
    case kKindAudio:
      f->type = kFrameTypeAudio;
      // Never 0, so an audio frame can't pass for a key frame.
      f->subtype = kVideoPFrame;
      if (extLen < 4) {
        f->framelen = 0;  // no room for the audio description
        break;
      }
      f->channels = ext[1];
      f->encode = ext[2];
      f->samplerate = SampleRateFromCode(ext[3]);
      f->bitspersample = BitsPerSampleFromEncode(ext[2]);
      break;
    case kKindInfo:
      f->type = kFrameTypeInfo;
      if (textInfo && payload >= 4 && memcmp(body, "TEXT", 4) == 0) {
        f->subtype = 5;
        const uint64_t textLen = payload >= kTextHeader ? ReadLE32(body + 8) : 0;
        if (payload < kTextHeader || kTextHeader + textLen > uint64_t(payload)) {
          f->framelen = 0;  // the text would run outside the frame
          break;
        }
        f->pcontent = reinterpret_cast<const char*>(body + kTextHeader);
        f->framelen = static_cast<int32_t>(textLen);
        m_terminateAt = kHeaderSize + extLen + kTextHeader + static_cast<int>(textLen);
      } else if (b[kInfoKindOff] == kInfoOther) {
        f->subtype = 6;
      }
      break;
    default:
      f->type = kFrameTypeInfo;
      break;
  }

  m_p += kHeaderRest + extLen;
  m_avail -= kHeaderRest + extLen;
  m_need = static_cast<int>(need);
  return true;
}
