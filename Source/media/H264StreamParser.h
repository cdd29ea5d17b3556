#pragma once

#include <memory>

#include "media/H264FrameInfo.h"
#include "media/StreamParser.h"
#include "media/ZeroedBuffer.h"

// The stream parser the agent holds per live stream and per playback: detects
// which device frame format a stream carries and cuts it with a sub-parser of
// that kind. Callers feed one chunk, then drain GetNextFrame until it returns
// null; frames stay valid until the next InputData. Not thread-safe.
class H264StreamParser {
 public:
  enum StreamType { kDetecting = 0, kStartCode = 4, kStartCodeProvisional = 6, kTqav = 8 };

  // kStartCode fixes the start-code format; any other value detects it.
  explicit H264StreamParser(int streamType);
  virtual ~H264StreamParser();
  H264StreamParser(const H264StreamParser&) = delete;
  H264StreamParser& operator=(const H264StreamParser&) = delete;

  // -1 while the format is unknown (the chunk is then lost), else 0. Takes any
  // byte span: every length and offset inside it is checked.
  int InputData(const char* data, int len);
  H264_FRAME_INFO* GetNextFrame();
  // kStartCode fixes the start-code format; anything else restarts detection
  // with the next chunk. -1 when the parser was detecting already.
  int SetStreamType(int streamType);

  int GetStreamType() const { return m_streamType; }

 private:
  void UseStartCode(int streamType);
  void UseTqav();

  ZeroedBuffer m_buf;
  std::unique_ptr<StreamParser> m_sub;
  int m_streamType = kDetecting;
};
