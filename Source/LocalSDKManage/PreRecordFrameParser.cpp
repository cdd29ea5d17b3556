#include "LocalSDKManage/PreRecordFrameParser.h"

#include <climits>

PreRecordFrameParser::PreRecordFrameParser() : m_parser(new H264StreamParser(H264StreamParser::kDetecting)) {}

PreRecordFrameParser::~PreRecordFrameParser() = default;

void PreRecordFrameParser::Reset() {
  // A fresh parser is the only state that forgets the format as well as the
  // held bytes; release the old buffer before the new one is mapped.
  m_parser.reset();
  m_parser.reset(new H264StreamParser(H264StreamParser::kDetecting));
}

void PreRecordFrameParser::InputData(const uint8_t* data, size_t len) {
  // A LocalSDK payload is at most 65516 bytes; anything the stream parser
  // cannot take as one chunk is not pre-record data.
  if (data == nullptr || len == 0 || len > static_cast<size_t>(INT_MAX)) return;
  m_parser->InputData(reinterpret_cast<const char*>(data), static_cast<int>(len));
}

H264_FRAME_INFO* PreRecordFrameParser::GetNextFrame() {
  // A damaged frame (cut short, or followed by no valid header) carries no
  // usable payload: nobody downstream may see it.
  while (H264_FRAME_INFO* frame = m_parser->GetNextFrame()) {
    if (frame->framelen > 0) return frame;
  }
  return nullptr;
}

IPreRecordParser* PreRecordFrameParser::Create() {
  return new PreRecordFrameParser();
}

void PreRecordFrameParser::BindToLocalSdk() {
  LocalSdkBindPreRecordParserFactory(&PreRecordFrameParser::Create);
}
