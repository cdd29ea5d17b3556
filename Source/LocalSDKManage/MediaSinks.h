// The seam between the LocalSDK client and the media managers built on top of it.
//
// The live stream manager and the recorded playback manager live in their own
// modules; the LocalSDK manager reaches them only through these interfaces, which
// default to no-ops until the media modules bind their singletons (once, at
// start-up, before LOCALSDK_Start). Binding is not synchronised with running
// requests: bind first, then start.
#pragma once

#include <cstddef>
#include <cstdint>

struct H264_FRAME_INFO;

// A live-stream handle: pointer-sized (a record address or a slot id); -1 = none.
using RealPlayHandle = intptr_t;
constexpr RealPlayHandle REALPLAY_NO_HANDLE = -1;

// Frame delivered to a live consumer; the frame is valid only during the call.
typedef int (*RealPlayDataCallback)(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user);

class ILiveStreamSink {
 public:
  virtual ~ILiveStreamSink() = default;
  // First successful device-information read, with the video channel count.
  virtual bool Start(int channelCount) = 0;
  virtual bool Stop() = 0;
  // Attach to an open (channel, stream); false when none is open.
  virtual bool AddCallback(int channel, int stream, RealPlayDataCallback fn, void* user,
                           RealPlayHandle* handle) = 0;
  // Create the (channel, stream) record after the device accepted the start.
  virtual bool AddStream(int channel, int stream, RealPlayDataCallback fn, void* user,
                         RealPlayHandle* handle) = 0;
  // -1004 unknown handle, 2 consumers remain, 1 last consumer left (stop the device stream).
  virtual int RemoveCallback(RealPlayHandle handle, RealPlayDataCallback fn, void* user, int* channel,
                             int* stream) = 0;
  // One live-data message (header + payload) from the receive thread. The
  // LocalSDK manager only forwards messages with channel < 64 and stream 0 or 1.
  virtual void InsertDataToQueue(char* msg, int len) = 0;
  virtual int GetQueueSize() = 0;
  // The open (channel, stream) pairs, at most max of them; returns how many
  // were written. The LocalSDK manager starts them again after the device
  // application lost them.
  virtual int GetOpenStreams(int* channels, int* streams, int max) {
    (void)channels;
    (void)streams;
    (void)max;
    return 0;
  }
  // The device starts sending (channel, stream) afresh: its next bytes begin
  // a new stream, and every consumer waits for an I-frame again.
  virtual void RestartStream(int channel, int stream) {
    (void)channel;
    (void)stream;
  }
};

class IPlayBackSink {
 public:
  virtual ~IPlayBackSink() = default;
  virtual int Start(int channelCount) = 0;
  virtual int Stop() = 0;
};

// Cuts pre-record data (message 2509) into frames.
class IPreRecordParser {
 public:
  virtual ~IPreRecordParser() = default;
  virtual void Reset() = 0;
  virtual void InputData(const uint8_t* data, size_t len) = 0;
  virtual H264_FRAME_INFO* GetNextFrame() = 0;  // null when no complete frame is held
};
typedef IPreRecordParser* (*PreRecordParserFactory)();

// Null restores the no-op default. The sink must outlive every LocalSDK use.
void LocalSdkBindLiveStreamSink(ILiveStreamSink* sink);
void LocalSdkBindPlayBackSink(IPlayBackSink* sink);
void LocalSdkBindPreRecordParserFactory(PreRecordParserFactory factory);

ILiveStreamSink& LocalSdkLiveStreamSink();
IPlayBackSink& LocalSdkPlayBackSink();
IPreRecordParser* LocalSdkCreatePreRecordParser();  // null when none is bound
