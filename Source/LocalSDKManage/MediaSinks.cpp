/*
 * Holds the process-wide live-stream sink, playback sink and pre-record parser factory as atomics.
 * The two sinks start out as do-nothing objects, so the getters always return something usable.
 * Binding null restores the default sink. The factory has no default, so creating a parser without
 * one yields null.
 */
#include "LocalSDKManage/MediaSinks.h"

#include <atomic>

namespace {

class CNoLiveStream : public ILiveStreamSink {
 public:
  bool Start(int) override { return true; }
  bool Stop() override { return true; }
  // With no live sink bound, AddCallback reports failure, while AddStream succeeds but hands back
  // REALPLAY_NO_HANDLE.
  bool AddCallback(int, int, RealPlayDataCallback, void*, RealPlayHandle*) override { return false; }
  bool AddStream(int, int, RealPlayDataCallback, void*, RealPlayHandle* handle) override {
    if (handle) *handle = REALPLAY_NO_HANDLE;
    return true;
  }
  // -1004 has the same value as LOCALSDK_ERR_ARG.
  int RemoveCallback(RealPlayHandle, RealPlayDataCallback, void*, int*, int*) override { return -1004; }
  void InsertDataToQueue(char*, int) override {}
  int GetQueueSize() override { return 0; }
};

class CNoPlayBack : public IPlayBackSink {
 public:
  // -1003 has the same value as LOCALSDK_ERR_NOT_STARTED.
  int Start(int) override { return -1003; }
  int Stop() override { return 1; }
};

CNoLiveStream g_NoLive;
CNoPlayBack g_NoPlayBack;
// The bound sink is not owned. Callers get a reference to whatever is bound at that moment, so a
// replaced sink must outlive anyone still using it.
std::atomic<ILiveStreamSink*> g_Live{&g_NoLive};
std::atomic<IPlayBackSink*> g_PlayBack{&g_NoPlayBack};
std::atomic<PreRecordParserFactory> g_PreRecordFactory{nullptr};

}  // namespace

void LocalSdkBindLiveStreamSink(ILiveStreamSink* sink) {
  g_Live = sink ? sink : &g_NoLive;
}
void LocalSdkBindPlayBackSink(IPlayBackSink* sink) {
  g_PlayBack = sink ? sink : &g_NoPlayBack;
}
void LocalSdkBindPreRecordParserFactory(PreRecordParserFactory factory) {
  g_PreRecordFactory = factory;
}

ILiveStreamSink& LocalSdkLiveStreamSink() {
  return *g_Live.load();
}
IPlayBackSink& LocalSdkPlayBackSink() {
  return *g_PlayBack.load();
}

IPreRecordParser* LocalSdkCreatePreRecordParser() {
  PreRecordParserFactory factory = g_PreRecordFactory.load();
  return factory ? factory() : nullptr;
}
