#include "media/StreamParser.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kNoSync = 0xFFFFFFFF;
}

StreamParser::StreamParser(char* buf) : m_buf(buf), m_p(buf) {}

StreamParser::~StreamParser() {
  ReleaseCur();
}

H264_FRAME_INFO* StreamParser::TakeRecord() {
  ReleaseCur();
  m_cur = m_frames.GetFreeNode();
  m_cur->pheader = m_p - 4;
  return m_cur;
}

void StreamParser::ReleaseCur() {
  if (m_cur != nullptr) m_frames.AddFreeNode(m_cur);
  m_cur = nullptr;
  m_curDamaged = false;
  m_terminateAt = -1;
}

void StreamParser::BeginScan(const char* from, int count, bool inBuf) {
  m_p = from;
  m_avail = count;
  m_scanInBuf = inBuf;
}

void StreamParser::DropHeld() {
  ReleaseCur();
  m_need = 0;
  m_stored = 0;
  m_avail = 0;
  m_keptOffset = 0;
  m_p = m_buf;
}

void StreamParser::CompactHeld() {
  if (m_stored > 0 && m_keptOffset > 0) {
    memmove(m_buf, m_buf + m_keptOffset, m_stored);
    if (m_cur != nullptr) {
      m_cur->pheader -= m_keptOffset;
      m_cur->pcontent -= m_keptOffset;
    }
  }
  m_keptOffset = 0;
  m_p = m_buf;
}

void StreamParser::KeepFrom(const char* from) {
  const int count = static_cast<int>(m_p + m_avail - from);
  if (m_scanInBuf) {
    // Already in the buffer, behind every frame of this chunk.
    m_keptOffset = static_cast<int>(from - m_buf);
  } else {
    // Frames completed in this chunk occupy the first m_bufUsed bytes. The copy
    // fits: m_bufUsed + count never exceeds the bytes held plus the chunk,
    // which InputData bounded by kBufferSize.
    m_keptOffset = m_bufUsed;
    memcpy(m_buf + m_keptOffset, from, count);
    if (m_cur != nullptr) {
      const long headerOff = m_cur->pheader - from;
      const long contentOff = m_cur->pcontent - from;
      m_cur->pheader = m_buf + m_keptOffset + headerOff;
      m_cur->pcontent = m_buf + m_keptOffset + contentOff;
    }
  }
  m_stored = count;
  m_avail = 0;
  m_p = m_buf + m_keptOffset;
}

void StreamParser::CompleteFrame(bool good, bool inBuf) {
  if (!good) {
    m_cur->framelen = 0;
  } else if (m_terminateAt >= 0 && inBuf && m_cur->framelen > 0) {
    // The frame lies whole in our buffer; the caller's chunk is never written.
    m_buf[(m_cur->pheader - m_buf) + m_terminateAt] = 0;
  }
  m_frames.AddFullNode(m_cur);
  m_cur = nullptr;
  m_curDamaged = false;
  m_terminateAt = -1;
  m_need = 0;
}

int StreamParser::InputData(const char* data, int len) {
  if (data == nullptr || len <= 0) return -1;
  if (static_cast<int64_t>(m_stored) + len > kBufferSize) {
    m_frames.FullToFree();
    DropHeld();
    return 0;
  }
  CompactHeld();
  m_frames.FullToFree();
  m_sync = kNoSync;
  m_shifted = 0;
  m_bufUsed = 0;

  if (m_need == 0) {
    if (m_stored == 0) {
      BeginScan(data, len, false);
    } else {
      memcpy(m_buf + m_stored, data, len);
      BeginScan(m_buf, m_stored + len, true);
    }
    m_stored = 0;
    return Scan();
  }

  // A frame is pending; its bytes from the header on are at the start of m_buf.
  if (len < m_need) {
    memcpy(m_buf + m_stored, data, len);
    m_stored += len;
    m_need -= len;
    return 0;
  }
  const int held = m_stored;
  memcpy(m_buf + held, data, m_need);
  m_bufUsed = held + m_need;
  m_stored = 0;
  BeginScan(data + m_need, len - m_need, false);
  const bool good = CheckNext() && !m_curDamaged;
  if (!good) {
    // The true next header may lie anywhere behind this frame's header, also
    // in an earlier chunk: rescan all of it in the buffer. It fits, since the
    // held bytes plus the chunk were bounded above.
    memcpy(m_buf + held + m_need, data + m_need, len - m_need);
    const char* body = m_cur->pheader + m_bodyOffset;
    BeginScan(body, static_cast<int>(m_buf + held + len - body), true);
  }
  CompleteFrame(good, true);
  return Scan();
}

int StreamParser::Scan() {
  while (m_avail == 0 || m_avail >= kMinScanBytes) {
    while (m_avail > 0 && !IsHeader(&m_sync)) {
      m_sync = (m_sync << 8) | static_cast<uint8_t>(*m_p);
      ++m_p;
      --m_avail;
      ++m_shifted;
    }
    if (m_avail == 0) {
      // The last four bytes may begin a header that the next chunk completes.
      KeepFrom(m_p - std::min(m_shifted, 4));
      m_need = 0;
      return 0;
    }

    const char* header = m_p - 4;
    if (!ParseHeader()) {
      if (static_cast<int64_t>(m_bufUsed) + m_avail + 4 > kBufferSize - 1) {
        DropHeld();
        return 0;
      }
      KeepFrom(header);
      m_need = 0;
      return 0;
    }

    m_bodyOffset = static_cast<int>(m_p - m_cur->pheader);
    if (m_avail < m_need) {
      if (m_need < kMaxPendingPayload) {
        m_need -= m_avail;
        KeepFrom(m_cur->pheader);
        return 0;
      }
      m_cur->length = 0;
      CompleteFrame(false, false);
      DropHeld();
      return 0;
    }

    m_p += m_need;
    m_avail -= m_need;
    const bool good = CheckNext() && !m_curDamaged;
    if (!good) {
      // Search the payload for the real next header.
      m_p -= m_need;
      m_avail += m_need;
    }
    CompleteFrame(good, m_scanInBuf);
    m_sync = kNoSync;
    m_shifted = 0;
  }
  KeepFrom(m_p - std::min(m_shifted, 4));
  m_need = 0;
  return 0;
}

H264_FRAME_INFO* StreamParser::GetNextFrame() {
  H264_FRAME_INFO* f = m_frames.GetFullNode();
  if (f != nullptr) {
    m_frames.AddFreeNode(f);
    m_last = f;
  }
  return f;
}

H264_FRAME_INFO* StreamParser::GetNextKeyFrame() {
  while (H264_FRAME_INFO* f = m_frames.GetFullNode()) {
    m_frames.AddFreeNode(f);
    m_last = f;
    if (f->subtype == kVideoIFrame) return f;
  }
  return nullptr;
}

int StreamParser::Reset(int mode) {
  if (mode == 2) return 0;
  DropHeld();
  m_frames.FullToFree();
  m_prevseq = 0;
  m_sync = kNoSync;
  return 0;
}
