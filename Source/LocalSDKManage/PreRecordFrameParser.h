#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "LocalSDKManage/MediaSinks.h"
#include "media/H264FrameInfo.h"
#include "media/H264StreamParser.h"

// Cuts the pre-record data the device application sends after a pre-record
// start (message 2509) into frames. The device sends that data in whichever
// frame format it records in, cut into messages without regard to frame
// boundaries, so this is the live path's format-detecting stream parser
// behind the LocalSDK manager's parser seam.
//
// Threads: only the LocalSDK receive thread feeds, drains and resets it (the
// reset under the manager's pre-record lock); the manager's Start and Stop
// replace it while that thread is not running. Not thread-safe itself.
class PreRecordFrameParser : public IPreRecordParser {
 public:
  PreRecordFrameParser();
  ~PreRecordFrameParser() override;
  PreRecordFrameParser(const PreRecordFrameParser&) = delete;
  PreRecordFrameParser& operator=(const PreRecordFrameParser&) = delete;

  // Forgets the format, held bytes and any frame cut short: the next data
  // begins a new pre-record.
  void Reset() override;
  // One message payload. Until the format is known a chunk without a
  // recognisable frame header is lost, as on the live path.
  void InputData(const uint8_t* data, size_t len) override;
  // Next complete, undamaged frame; valid until the next InputData or Reset.
  H264_FRAME_INFO* GetNextFrame() override;

  // The factory the LocalSDK manager creates its parser with.
  static IPreRecordParser* Create();
  // Gives the LocalSDK manager this parser. Called once at start-up, before
  // the LocalSDK client starts (its Start creates the parser).
  static void BindToLocalSdk();

 private:
  std::unique_ptr<H264StreamParser> m_parser;
};
