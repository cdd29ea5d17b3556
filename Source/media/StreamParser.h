#pragma once

#include <cstdint>

#include "media/CFrameList.h"
#include "media/H264FrameInfo.h"

// Re-cuts a device media byte stream, delivered in chunks that ignore frame
// boundaries, into frames. The format subclasses recognise and parse headers;
// this class owns the buffering, the resynchronisation and the frame records.
//
// Buffer layout: between two InputData calls the bytes held for the next scan
// (a partial header, a pending frame, up to 15 trailing bytes) sit at
// m_buf + m_keptOffset; the next InputData first moves them to the start of
// m_buf. Frames handed out point into m_buf or into the caller's chunk and
// stay valid until the next InputData.
//
// Not thread-safe: one owner feeds and drains it.
class StreamParser {
 public:
  static constexpr int kBufferSize = 1028196;
  // A frame whose remaining payload is this large is given up on.
  static constexpr int kMaxPendingPayload = 514098;
  // Below this many unscanned bytes the rest waits for the next chunk.
  static constexpr int kMinScanBytes = 16;

  // buf: kBufferSize bytes, borrowed from the owner for the parser's lifetime.
  explicit StreamParser(char* buf);
  virtual ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // True when the last four bytes scanned are a frame start of this format.
  virtual bool IsHeader(const uint32_t* sync) = 0;
  // Called with m_p just behind the four signature bytes and m_avail bytes
  // readable from there. On success: m_cur is a filled record, m_p/m_avail
  // are advanced past the header (and extension), m_need is the number of
  // bytes from m_p to the end of the frame. On false (header incomplete or
  // rejected) nothing has changed.
  virtual bool ParseHeader() { return true; }
  // Checks the (at most four) bytes at m_p for the start of the next frame;
  // passes when the data ends first.
  virtual bool CheckNext() { return true; }

  // Feeds one chunk: 0, or -1 for a null or empty chunk. Frames returned
  // earlier expire.
  virtual int InputData(const char* data, int len);
  // Next completed frame (null when none).
  virtual H264_FRAME_INFO* GetNextFrame();
  // Skips to the next I-frame; null when the completed frames hold none.
  virtual H264_FRAME_INFO* GetNextKeyFrame();
  // Any mode but 2 drops everything held and pending; returns 0.
  virtual int Reset(int mode);

  // Expires the completed frames without feeding anything.
  void DropFrames() { m_frames.FullToFree(); }

 protected:
  // Takes a free record as m_cur, its header at m_p - 4.
  H264_FRAME_INFO* TakeRecord();

  CFrameList<H264_FRAME_INFO> m_frames;
  H264_FRAME_INFO* m_cur = nullptr;
  H264_FRAME_INFO* m_last = nullptr;
  char* m_buf;
  const char* m_p;
  uint32_t m_sync = 0xFFFFFFFF;
  int m_need = 0;
  int m_stored = 0;
  int m_avail = 0;
  int m_prevseq = 0;

  // Set by ParseHeader for a frame that must not be delivered whatever
  // follows it (a P-frame after a sequence gap).
  bool m_curDamaged = false;
  // Set by ParseHeader: offset from the frame header of a byte to zero once
  // the frame is complete in m_buf (terminates an information text); -1 none.
  int m_terminateAt = -1;

 private:
  void BeginScan(const char* from, int count, bool inBuf);
  int Scan();
  // Holds the bytes from `from` to the end of the scan region for the next
  // chunk; m_cur's pointers move with them when a frame is pending.
  void KeepFrom(const char* from);
  // Moves the held bytes to the start of m_buf.
  void CompactHeld();
  // Drops held bytes and any pending frame; completed frames stay.
  void DropHeld();
  void CompleteFrame(bool good, bool inBuf);
  void ReleaseCur();

  bool m_scanInBuf = false;
  int m_keptOffset = 0;  // where the held bytes start in m_buf
  int m_bufUsed = 0;     // bytes at the start of m_buf holding frames of this chunk
  int m_shifted = 0;     // bytes shifted into m_sync since it was last reset
  int m_bodyOffset = 0;  // from m_cur's header to the bytes counted by m_need
};
