#pragma once

#include <cstdint>

// One frame cut out of a device media stream. Records are recycled by the
// parsers and never cleared: a field that a frame kind does not set keeps the
// value of the record's previous use.
struct H264_FRAME_INFO {
  const char* pheader;   // first byte of the frame header (start code or magic)
  const char* pcontent;  // first payload byte
  int32_t length;        // header + payload (+ extension and trailer)
  int32_t framelen;      // payload length; 0 marks a damaged frame nobody may use
  int32_t type;          // kFrameTypeVideo, kFrameTypeAudio, kFrameTypeInfo
  int32_t subtype;       // video: 0 I-frame, 1 P-frame (2 for "TQAV" 0xFE); info: its sub-type
  int32_t encode;
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t timestamp;  // I-frames: local seconds; start-code P-frames: ms within the second
  int32_t framerate;
  int32_t width;
  int32_t height;
  int32_t channels;
  int32_t bitspersample;
  int32_t samplerate;
  int32_t attr1;
  int32_t attr2;
};

enum : int32_t { kFrameTypeVideo = 1, kFrameTypeAudio = 2, kFrameTypeInfo = 3 };
enum : int32_t { kVideoIFrame = 0, kVideoPFrame = 1, kVideoPFrameFE = 2 };
