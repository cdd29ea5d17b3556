/*
 * Cuts the start-code frame format: 00 00 01 and a type byte, a short header whose size depends on
 * the type, then the payload. ParseHeader dispatches on the sync word to one parser per type; each
 * takes a record, fills it and calls Advance to step past the header and leave the payload length
 * in m_need. I-frames carry a real date and reset a running clock. P-frames and audio frames are
 * timed from that clock, using a per-frame step estimated from the gap between I-frames. CheckNext
 * tests whether the bytes after a payload begin a frame.
 */
#include "media/NewStream.h"

#include <algorithm>

#include "media/FrameFields.h"

namespace {
constexpr uint32_t kInfoCode = 0x000001F9;
constexpr uint32_t kAudioCode = 0x000001FA;
constexpr uint32_t kIFrameCode = 0x000001FC;
constexpr uint32_t kPFrameCode = 0x000001FD;

// Header bytes behind the four start-code bytes.
constexpr int kIFrameRest = 12;
constexpr int kShortRest = 4;

constexpr int kMaxFrameRate = 30;
constexpr int kMaxWidth = 2592;
constexpr int kMaxHeight = 1944;

// Codes that may follow 00 00 01 at the start of the next frame.
constexpr uint8_t kNextCodes[] = {0xF0, 0xF1, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};
// A frame can't be longer than this many milliseconds (keeps the clock sums bounded).
constexpr int64_t kMaxMsPerFrame = 1000000;
}  // namespace

bool NewStream::IsHeader(const uint32_t* sync) {
  const uint32_t s = *sync;
  // Only these four codes start frames this parser reads; CheckNext accepts a wider set as a
  // successor.
  return s == kInfoCode || s == kAudioCode || s == kIFrameCode || s == kPFrameCode;
}

bool NewStream::CheckNext() {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m_p);
  // With fewer than four bytes left, only the bytes present are checked, so a chunk that ends
  // inside a start code still passes.
  const int n = std::min(m_avail, 4);
  for (int i = 0; i < n; ++i) {
    if (i < 2 && b[i] != 0x00) return false;
    if (i == 2 && b[i] != 0x01) return false;
    if (i == 3 && std::find(std::begin(kNextCodes), std::end(kNextCodes), b[i]) == std::end(kNextCodes))
      return false;
  }
  return true;
}

bool NewStream::ParseHeader() {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m_p);
  switch (m_sync) {
    case kIFrameCode:
      return ParseIFrame(b);
    case kPFrameCode:
      return ParsePFrame(b);
    case kAudioCode:
      return ParseAudio(b);
    case kInfoCode:
      return ParseInfo(b);
    default:
      return false;
  }
}

void NewStream::Advance(int headerBytes, int payload) {
  // On entry m_p is just past the four start-code bytes; afterwards it points at the payload.
  m_cur->pcontent = m_p + headerBytes;
  m_p += headerBytes;
  m_avail -= headerBytes;
  m_need = payload;
}

bool NewStream::ParseIFrame(const uint8_t* b) {
  if (m_avail < kIFrameRest) return false;
  const int frameRate = b[1] & 0x1F;
  // Width takes b[2] as the low byte and two bits of b[0] as bits 8-9, in units of 8: b[2]=0xF0
  // with those bits 0 gives 1920. Likewise b[3]=0x87 gives a height of 1080.
  const int width = 8 * (b[2] | (((b[0] >> 4) & 0x3) << 8));
  const int height = 8 * (b[3] + 1024 * ((b[0] >> 6) & 0x3));
  // A header outside these limits is not taken as an I-frame.
  if (frameRate < 1 || frameRate > kMaxFrameRate || width < 1 || width > kMaxWidth || height < 1 ||
      height > kMaxHeight)
    return false;
  const PackedDate date = UnpackDeviceDate(ReadLE32(b + 4));
  const int payload = static_cast<int>(ReadLE24(b + 8));
  const int seq = b[11];

  H264_FRAME_INFO* f = TakeRecord();
  f->type = kFrameTypeVideo;
  f->subtype = kVideoIFrame;
  f->encode = 2;
  // 16 is the four start-code bytes plus the 12 header bytes.
  f->length = payload + 16;
  f->framelen = payload;
  f->framerate = frameRate;
  f->width = width;
  f->height = height;
  f->attr1 = b[1] >> 5;
  f->attr2 = b[0] & 0x0F;
  SetFrameDate(f, date);
  // The packed month is 1-based; struct tm wants 0-based.
  const int64_t when = LocalSeconds(date.year, date.month - 1, date.day, date.hour, date.minute, date.second);
  f->timestamp = ClampToInt32(when);

  // The device's frame interval is estimated from the distance between I-frames.
  if (m_lastITime == 0) {
    // With no earlier I-frame, 2 seconds between I-frames is assumed: at 25 fps that is 2000/50 =
    // 40 ms per frame.
    m_interval = 2;
    m_msPerFrame = 2000 / (2 * frameRate);
  } else {
    const int64_t diff = when - m_lastITime;
    // A gap of 1 second or less (or a negative one) keeps the previous interval. I-frames 4 s
    // apart at 25 fps give 4000/50 = 80 ms per frame.
    if (diff > 1) m_interval = static_cast<int>(std::min<int64_t>(diff, kMaxMsPerFrame));
    m_msPerFrame =
        static_cast<int>(std::min<int64_t>(int64_t(m_interval) * 1000 / (2 * frameRate), kMaxMsPerFrame));
    m_framerate = frameRate;
    m_width = width;
    m_height = height;
  }
  m_lastITime = when;
  m_curTime = when;
  // The clock restarts at the I-frame's second with no milliseconds.
  m_msAccum = 0;
  m_prevseq = seq;
  Advance(kIFrameRest, payload);
  return true;
}

bool NewStream::ParsePFrame(const uint8_t* b) {
  if (m_avail < kShortRest) return false;
  int payload = static_cast<int>(ReadLE24(b));
  const int seq = b[3];
  // A previous sequence number of 0 counts as no reference, so this frame is taken as in order.
  if (m_prevseq == 0) m_prevseq = seq;
  const bool wrap = m_prevseq == 255 && seq == 0;
  // After 7, a 9 is a gap; a repeated 7 is not; 255 followed by 0 is the wrap.
  const bool gap = (seq > m_prevseq + 1 || seq < m_prevseq) && !wrap;
  H264_FRAME_INFO* f = TakeRecord();
  if (gap) {
    // A frame after a lost one can't be decoded: it is cut one byte short so
    // the header check behind it fails, and never delivered.
    if (payload > 0) --payload;
    m_curDamaged = true;
  }
  m_prevseq = seq;
  f->type = kFrameTypeVideo;
  f->subtype = kVideoPFrame;
  f->encode = 2;
  f->length = payload + 8;
  f->framelen = payload;
  // Before any I-frame the step is 0, so the record's date, timestamp and size fields keep the
  // values of its previous use.
  if (m_msPerFrame != 0) {
    m_msAccum += m_msPerFrame;
    // With 40 ms steps, the 25th frame brings the sum to 1000: the clock moves one second and the
    // milliseconds restart at 0.
    if (m_msAccum >= 1000) {
      m_curTime += m_msAccum / 1000;
      m_msAccum %= 1000;
    }
    SetFrameDateFromSeconds(f, m_curTime);
    f->timestamp = m_msAccum;
    f->framerate = m_framerate;
    f->width = m_width;
    f->height = m_height;
  }
  Advance(kShortRest, payload);
  return true;
}

bool NewStream::ParseAudio(const uint8_t* b) {
  if (m_avail < kShortRest) return false;
  const int payload = static_cast<int>(ReadLE16(b + 2));
  H264_FRAME_INFO* f = TakeRecord();
  f->type = kFrameTypeAudio;
  // Never 0, so an audio frame can't pass for a key frame.
  f->subtype = kVideoPFrame;
  // b[0] is the encode type and b[1] the sample-rate code; the payload length is the 16-bit word
  // at b+2.
  f->encode = b[0];
  f->channels = 1;
  f->samplerate = SampleRateFromCode(b[1]);
  f->bitspersample = BitsPerSampleFromEncode(b[0]);
  f->length = payload + 8;
  f->framelen = payload;
  if (m_msPerFrame != 0) {
    // Audio reads the clock but does not advance it.
    SetFrameDateFromSeconds(f, m_curTime);
    f->timestamp = m_msAccum;
  }
  Advance(kShortRest, payload);
  return true;
}

bool NewStream::ParseInfo(const uint8_t* b) {
  if (m_avail < kShortRest) return false;
  const int payload = static_cast<int>(ReadLE16(b + 2));
  H264_FRAME_INFO* f = TakeRecord();
  f->type = kFrameTypeInfo;
  // Date and timing fields are not set, so they keep the values of the record's previous use.
  f->subtype = b[0];
  f->length = payload + 8;
  f->framelen = payload;
  Advance(kShortRest, payload);
  return true;
}
