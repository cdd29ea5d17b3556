/*
 * Measures live streams without delivering frames to anyone. A sink bound into the client in place
 * of the agent's stream manager records which (channel, stream) pairs are open and feeds every
 * message it receives into the CStreamStats for that pair. ProbeLiveBind has to run before any
 * stream starts, or the data never reaches the sink. ProbeLive opens the main and sub stream on
 * each video channel, waits liveSeconds, stops what opened, and turns each pair's stats into a
 * StreamFindings verdict. The sink's maps are shared between the client's calls and ProbeLive, so
 * every access happens under the sink's mutex.
 */
#include "LiveProbe.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "LocalSDKManage/LocalSDKManage.h"
#include "LocalSDKManage/LocalSdkWire.h"
#include "StreamStats.h"
#include "platform/TransferLimits.h"

namespace {

constexpr int kStreams = 2;  // main and sub

// Stands where the agent's live stream manager would: takes the client's
// stream bookkeeping calls and measures the data instead of delivering frames.
class CProbeLiveSink : public ILiveStreamSink {
 public:
  bool Start(int) override { return true; }
  bool Stop() override { return true; }
  // Extra callbacks on an open stream are refused. The probe only opens each pair once, through
  // AddStream.
  bool AddCallback(int, int, RealPlayDataCallback, void*, RealPlayHandle*) override { return false; }
  bool AddStream(int channel, int stream, RealPlayDataCallback, void*, RealPlayHandle* handle) override {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Open[{channel, stream}] = true;
    // The handle is key plus one, which keeps 0 out of the handles. For example, channel 1, stream
    // 1 gives key 3 and handle 4; RemoveCallback maps 4 back to key 3, then to channel 3/2 = 1 and
    // stream 3%2 = 1.
    if (handle != nullptr) *handle = Key(channel, stream) + 1;
    return true;
  }
  int RemoveCallback(RealPlayHandle handle, RealPlayDataCallback, void*, int* channel, int* stream) override {
    std::lock_guard<std::mutex> guard(m_Lock);
    const int key = static_cast<int>(handle) - 1;
    const std::pair<int, int> pair{key / kStreams, key % kStreams};
    if (key < 0 || m_Open.erase(pair) == 0) return LOCALSDK_ERR_ARG;
    *channel = pair.first;
    *stream = pair.second;
    // Returning 1 tells the client that no other consumer remains, so the device stream is
    // stopped.
    return 1;  // the only consumer: the device stream stops
  }
  void InsertDataToQueue(char* msg, int len) override {
    // A message is dropped when it is shorter than the header, or shorter than the header plus the
    // data length the header declares, so AddMessage never reads past `len`.
    if (len < LOCALSDK_HEAD_LEN) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(msg);
    const LocalSdkHeader head = LocalSdkDecodeHeader(bytes);
    if (static_cast<size_t>(len) < LOCALSDK_HEAD_LEN + static_cast<size_t>(head.DataLen)) return;
    std::lock_guard<std::mutex> guard(m_Lock);
    Stats(head.Channel, head.Stream)
        .AddMessage(head.Sequence, bytes + LOCALSDK_HEAD_LEN, head.DataLen, CStreamStats::Clock::now());
  }
  int GetQueueSize() override { return 0; }

  // Under the sink's lock: the stats of (channel, stream), made on first use.
  CStreamStats& Stats(int channel, int stream) {
    // The stats for a pair are created on first use, and their large-frame limit is set to the
    // largest frame a transfer connection carries.
    std::unique_ptr<CStreamStats>& slot = m_Stats[{channel, stream}];
    if (!slot) {
      slot.reset(new CStreamStats());
      slot->SetLargeLimit(kLargestTransferFrame);
    }
    return *slot;
  }
  std::mutex& Lock() { return m_Lock; }

 private:
  static int Key(int channel, int stream) { return channel * kStreams + stream; }

  std::mutex m_Lock;
  std::map<std::pair<int, int>, bool> m_Open;
  std::map<std::pair<int, int>, std::unique_ptr<CStreamStats>> m_Stats;
};

CProbeLiveSink& Sink() {
  static CProbeLiveSink* sink = new CProbeLiveSink();  // outlives the client
  return *sink;
}

// The frame callback handed to the client discards everything, because the sink measures the raw
// messages instead.
int NoFrames(RealPlayHandle, H264_FRAME_INFO*, void*) {
  return 0;
}

void Judge(const CStreamStats& stats, StreamFindings* s) {
  s->format = stats.Format();
  s->width = stats.width();
  s->height = stats.height();
  s->declaredFps = stats.declaredFps();
  s->measuredFps = stats.MeasuredFps();
  s->keyInterval = stats.MeanKeyInterval();
  s->kbps = stats.Kbps();
  s->frames = stats.frames();
  s->keyFrames = stats.keyFrames();
  s->sequenceGaps = stats.sequenceGaps();
  s->damaged = stats.damaged();
  s->largest = stats.largest();
  s->tooLarge = stats.overLimit();
  // The first failing check gives the verdict, in this order: no frames, damaged frames, no key
  // frame, no picture size, frames over the size limit.
  if (s->frames == 0) {
    s->verdict = stats.messages() == 0 ? "no data" : "data but no frame camlink can cut";
  } else if (s->damaged > 0) {
    s->verdict = std::to_string(s->damaged) + " damaged frames";
  } else if (s->keyFrames == 0) {
    s->verdict = "no key frame";
  } else if (s->width == 0) {
    s->verdict = "no picture size in the key frames";
  } else if (s->tooLarge > 0) {
    s->verdict = std::to_string(s->tooLarge) + " frames larger than a transfer connection carries (" +
                 std::to_string(kLargestTransferFrame) + " bytes)";
  } else {
    s->ok = true;
    s->verdict = "ok";
  }
}

}  // namespace

void ProbeLiveBind() {
  LocalSdkBindLiveStreamSink(&Sink());
}

void ProbeLive(const ProbeOptions& options, ProbeReport* report) {
  // The channel count comes from the device information. If ProbeControl never filled it in, no
  // stream is opened and the report gets no stream rows.
  const int channels = report->device.videoChannels;
  struct Open {
    int channel;
    int stream;
    int rc;
    RealPlayHandle handle;
  };
  std::vector<Open> opened;
  for (int ch = 0; ch < channels; ++ch) {
    for (int st = 0; st < kStreams; ++st) {
      RealPlayHandle handle = REALPLAY_NO_HANDLE;
      const int rc = LOCALSDK_StartRealPlay(ch, st, &NoFrames, nullptr, &handle);
      opened.push_back({ch, st, rc, handle});
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.liveSeconds));
  for (const Open& o : opened) {
    // Only streams that started with a real handle are stopped.
    if (o.rc == 0 && o.handle != REALPLAY_NO_HANDLE) LOCALSDK_StopRealPlay(o.handle, &NoFrames, nullptr);
  }
  // The lock is held while reading the stats, so messages arriving late cannot change them in the
  // middle of judging.
  std::lock_guard<std::mutex> guard(Sink().Lock());
  for (const Open& o : opened) {
    StreamFindings s;
    s.channel = o.channel;
    s.stream = o.stream;
    s.startResult = o.rc;
    // A refused start gets only a verdict carrying its return code. Its pair's stats are never
    // read.
    if (o.rc != 0 || o.handle == REALPLAY_NO_HANDLE) {
      s.verdict = "start refused (" + std::to_string(o.rc) + ")";
    } else {
      Judge(Sink().Stats(o.channel, o.stream), &s);
    }
    report->streams.push_back(s);
  }
}
