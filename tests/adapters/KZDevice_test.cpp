// The adapters against the simulated device (and the platform simulator).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "LocalSDKManage/LocalSDKManage.h"
#include "adapters/KZCameraLogic.h"
#include "adapters/KZDevLogci.h"
#include "adapters/KZPlayBackLogic.h"
#include "adapters/RecordWords.h"
#include "adapters/SharedDevice.h"
#include "media/H264FrameInfo.h"
#include "platform/GlobalInfo.h"
#include "platsim/PlatSim.h"
#include "support/SessionFakes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The device identity read once, as the master thread does before any camera.
devsim::DeviceSim& LoggedInDevice() {
  static std::once_flag once;
  devsim::DeviceSim& dev = SharedDevice();
  std::call_once(once, [] {
    KZDevLogci session;
    if (!session.LoginDev()) abort();
  });
  return dev;
}

std::vector<devsim::Request> ControlRequests(devsim::DeviceSim& dev) {
  std::vector<devsim::Request> out;
  for (const devsim::Request& r : dev.Requests())
    if (r.socket == "control") out.push_back(r);
  return out;
}

int32_t Word(const std::vector<uint8_t>& payload, size_t offset) {
  return payload.size() >= offset + 4 ? GetLe32(payload.data(), offset) : INT32_MIN;
}

}  // namespace

TEST(DevLogciDevice, LoginStoresTheDeviceIdentity) {
  devsim::DeviceSim& dev = SharedDevice();
  CGlobalInfo& info = GetGlobalInfo();
  info.ChannelCount = 0;
  {
    std::lock_guard<std::mutex> lock(info.lock);
    info.devId.clear();
    info.DevIp.clear();
  }
  dev.ClearRequests();
  KZDevLogci session;
  ASSERT_TRUE(session.LoginDev());
  EXPECT_EQ(info.ChannelCount.load(), kSharedChannels);
  {
    std::lock_guard<std::mutex> lock(info.lock);
    EXPECT_EQ(info.devId, kSharedDevId);
    EXPECT_EQ(info.DevIp, "192:168:1:10");
  }
  // Byte 73 sized the recorded playback manager.
  EXPECT_EQ(CPlayBackManager::instance()->GetWorkerCount(), kSharedPlayBackChannels);
  EXPECT_EQ(dev.CountRequests(1200), 1u);

  // A failed network-settings read does not fail the login: the address is zero.
  dev.SetFault(1200, devsim::Fault::kErrorResult, 1);
  ASSERT_TRUE(session.LoginDev());
  {
    std::lock_guard<std::mutex> lock(info.lock);
    EXPECT_EQ(info.DevIp, "0:0:0:0");
    EXPECT_EQ(info.devId, kSharedDevId);
  }
  dev.ClearFaults();
}

TEST(DevLogciDevice, ChannelCheckQueries) {
  devsim::DeviceSim& dev = LoggedInDevice();
  dev.SetChannelKind(1, 2);
  dev.SetDigitalChannelState(1, 4);
  KZDevLogci session;
  std::vector<uint8_t> kinds;
  ASSERT_TRUE(session.QueryChannelKinds(kinds));
  ASSERT_EQ(kinds.size(), size_t(kSharedChannels));
  EXPECT_EQ(kinds[0], 0);
  EXPECT_EQ(kinds[1], 2);
  int32_t state[CServerLogic::kStateWords] = {};
  ASSERT_TRUE(session.QueryDigChannelState(1, state));
  EXPECT_EQ(state[0], 4);

  dev.SetFault(2564, devsim::Fault::kErrorResult, 1);
  EXPECT_FALSE(session.QueryChannelKinds(kinds));
  dev.ClearFaults();
}

TEST(DevLogciDevice, FactoriesMakeTheAdapters) {
  LoggedInDevice();
  KZDevLogci session;
  RecordingNotify notify;
  CameraSessionPtr cam = session.CreateCamera(&notify, 3);
  ASSERT_NE(dynamic_cast<KZCameraLogic*>(cam.get()), nullptr);
  EXPECT_EQ(cam->GetChannelIndex(), 3);
  PlayBackSessionPtr pb = session.CreatePlayBack(2, &notify);
  ASSERT_NE(dynamic_cast<KZPlayBackLogic*>(pb.get()), nullptr);
  EXPECT_EQ(pb->GetChannelIndex(), 2);
  pb->Stop();
  cam->StopStream();
}

namespace {

struct PreRecordSeen {
  int32_t subtype;
  int32_t framelen;
};
std::mutex g_PreRecordLock;
std::vector<PreRecordSeen> g_PreRecordSeen;

int OnPreRecordFrame(H264_FRAME_INFO* frame) {
  std::lock_guard<std::mutex> lock(g_PreRecordLock);
  g_PreRecordSeen.push_back({frame->subtype, frame->framelen});
  return 0;
}

}  // namespace

// The process's LocalSDK start gives the client a pre-record frame parser: the
// device's pre-record data reaches the registered function frame by frame.
TEST(DevLogciDevice, LocalSdkStartCutsPreRecordData) {
  devsim::DeviceSim& dev = LoggedInDevice();
  const uint64_t finished = dev.PreRecord().finished;
  const size_t before = dev.PreRecordFrames().size();
  const uint8_t record[8] = {3};  // channel 3
  ASSERT_EQ(0, LOCALSDK_GetPreRecordStar(record, OnPreRecordFrame));
  ASSERT_TRUE(dev.WaitForPreRecord(finished + 1, seconds(20)));
  const std::vector<devsim::PreRecordFrame> sent = dev.PreRecordFrames();
  std::lock_guard<std::mutex> lock(g_PreRecordLock);
  ASSERT_EQ(sent.size() - before, g_PreRecordSeen.size());
  for (size_t i = 0; i < g_PreRecordSeen.size(); ++i) {
    EXPECT_EQ(sent[before + i].key ? kVideoIFrame : kVideoPFrame, g_PreRecordSeen[i].subtype) << i;
    EXPECT_EQ(static_cast<int32_t>(sent[before + i].payloadSize), g_PreRecordSeen[i].framelen) << i;
  }
}

// The live path from the device's channel socket to a viewer: the session's
// first packet after a viewer start is a key frame with the clip's size.
TEST(CameraAdapterDevice, ViewerStartGetsAKeyFrameOfTheClipsSize) {
  devsim::DeviceSim& dev = LoggedInDevice();
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  platsim::TransferServer& viewer = sim.Transfer();
  dev.ClearRequests();

  RecordingNotify notify;
  auto cam = std::make_unique<KZCameraLogic>(&notify, 0);
  // Level 4 (the default): the sub stream with that level's encoder words.
  std::vector<devsim::Request> reqs = ControlRequests(dev);
  std::vector<uint16_t> ids;
  for (const auto& r : reqs) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1054, 1010, 1056, 1597}));
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].channel, 0);
  EXPECT_EQ(reqs[1].stream, 1);
  EXPECT_EQ(Word(reqs[2].payload, 48), 0);
  EXPECT_EQ(Word(reqs[2].payload, 52), 3);
  EXPECT_EQ(Word(reqs[2].payload, 56), 10);
  EXPECT_EQ(Word(reqs[2].payload, 60), 240);
  EXPECT_EQ(Word(reqs[3].payload, 0), 0);
  EXPECT_EQ(Word(reqs[3].payload, 4), 1);

  viewer.SetFrameLog(100000);
  cam->SetTransfer("cam1", "127.0.0.1", std::to_string(sim.TransferPort()));
  ASSERT_TRUE(viewer.WaitForRegistration("cam1", seconds(10)));
  EXPECT_TRUE(notify.log.Wait("active(cam1,1)"));

  dev.ClearRequests();
  ASSERT_TRUE(viewer.StartStream("cam1"));
  devsim::Request force;
  ASSERT_TRUE(dev.WaitForRequest(1597, seconds(5), &force));
  EXPECT_EQ(Word(force.payload, 4), 1);
  ASSERT_TRUE(viewer.WaitForFrames("cam1", 5, seconds(10)));
  platsim::StreamStats stats = viewer.Stats("cam1");
  EXPECT_TRUE(stats.firstFrameKey);
  EXPECT_EQ(stats.width, 640);
  EXPECT_EQ(stats.height, 360);
  EXPECT_EQ(stats.spsWidth, 640);
  EXPECT_EQ(stats.headerErrors, 0u);

  // Quality 2: the stream is reopened on the main stream (high profile 1920x1080).
  dev.ClearRequests();
  const size_t before = viewer.FrameLog("cam1").size();
  ASSERT_TRUE(viewer.SetQuality("cam1", "2"));
  ASSERT_TRUE(viewer.WaitForMessage("cam1", 16, seconds(10)));
  devsim::Request restart;
  ASSERT_TRUE(dev.WaitForRequest(1010, seconds(5), &restart));
  EXPECT_EQ(restart.stream, 0);
  EXPECT_EQ(dev.CountRequests(1012), 1u);  // the sub stream was stopped first
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (viewer.Stats("cam1").width != 1920 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  stats = viewer.Stats("cam1");
  EXPECT_EQ(stats.width, 1920);
  EXPECT_EQ(stats.height, 1080);
  // The reopened stream is numbered from 1 and begins with a key frame; the
  // packets of the old stream still in flight when the command came keep
  // their old numbers.
  std::vector<platsim::FrameRecord> log = viewer.FrameLog("cam1");
  size_t first = before;
  while (first < log.size() && log[first].width != 1920) ++first;
  ASSERT_LT(first, log.size());
  EXPECT_EQ(log[first].frameNo, 1u);
  EXPECT_TRUE(log[first].key);
  for (size_t i = first + 1; i < log.size(); ++i) EXPECT_EQ(log[i].width, 1920) << i;
  std::vector<uint8_t> encoder = dev.VideoEncoder(0);
  EXPECT_EQ(Word(encoder, 20), 1);
  EXPECT_EQ(Word(encoder, 32), 400);

  // Pan-tilt-zoom: command 5 moves with code 10 and stops ~300 ms later;
  // a command outside 1-10 sends nothing.
  dev.ClearRequests();
  ASSERT_TRUE(viewer.Ptz("cam1", "11"));
  ASSERT_TRUE(viewer.Ptz("cam1", "5"));
  ASSERT_TRUE(dev.WaitForRequest(1042, seconds(5), nullptr, 2));
  std::vector<devsim::Request> ptz = dev.RequestsWithId(1042);
  ASSERT_EQ(ptz.size(), 2u);
  EXPECT_EQ(Word(ptz[0].payload, 0), 10);
  EXPECT_EQ(Word(ptz[0].payload, 16), 0);
  EXPECT_EQ(Word(ptz[1].payload, 0), 10);
  EXPECT_EQ(Word(ptz[1].payload, 16), 1);

  dev.ClearRequests();
  cam->StopStream();
  EXPECT_EQ(cam->GetStreamHandle(), REALPLAY_NO_HANDLE);
  EXPECT_EQ(dev.CountRequests(1012), 1u);
  cam.reset();
}

// Frames handed to the adapter directly: what it forwards and what it drops.
TEST(CameraAdapterDevice, LiveFrameFiltering) {
  LoggedInDevice();
  RecordingNotify notify;
  KZCameraLogic cam(&notify, 2);
  cam.StopStream();  // only the frames below reach it

  std::vector<uint8_t> sps = {0,    0,    0,    1,    0x67, 0x4d, 0x40, 0x1e, 0xd9, 0x00,
                              0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00, 0x00, 0x03, 0x00, 0x01,
                              0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x16, 0x2e, 0x48};
  std::vector<uint8_t> idr = sps;
  for (uint8_t b : {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}) idr.push_back(b);
  std::vector<uint8_t> inter = {0, 0, 0, 1, 0x41, 0x9a, 0x22, 0x11};
  auto frame = [](const std::vector<uint8_t>& bytes, int type, int subtype) {
    H264_FRAME_INFO f{};
    f.type = type;
    f.subtype = subtype;
    f.pcontent = reinterpret_cast<const char*>(bytes.data());
    f.framelen = static_cast<int32_t>(bytes.size());
    f.framerate = 25;
    return f;
  };

  // An inter frame before any key frame: no size known, dropped.
  H264_FRAME_INFO p = frame(inter, kFrameTypeVideo, kVideoPFrame);
  KZCameraLogic::OnLiveFrame(1, &p, &cam);
  EXPECT_FALSE(cam.IsActive());
  // Audio and frames without a start code are dropped too.
  H264_FRAME_INFO a = frame(idr, kFrameTypeAudio, 0);
  KZCameraLogic::OnLiveFrame(1, &a, &cam);
  std::vector<uint8_t> noCode(300, 0x11);
  H264_FRAME_INFO n = frame(noCode, kFrameTypeVideo, kVideoIFrame);
  KZCameraLogic::OnLiveFrame(1, &n, &cam);
  EXPECT_FALSE(cam.IsActive());
  EXPECT_EQ(KZCameraLogic::OnLiveFrame(1, &p, nullptr), 0);  // no session

  // A key frame with its sequence header: the size is known and frames flow.
  H264_FRAME_INFO i = frame(idr, kFrameTypeVideo, kVideoIFrame);
  KZCameraLogic::OnLiveFrame(1, &i, &cam);
  EXPECT_TRUE(cam.IsActive());
  cam.SetActive(false);
  KZCameraLogic::OnLiveFrame(1, &p, &cam);  // inter frames reuse the size
  EXPECT_TRUE(cam.IsActive());

  // A key frame without a sequence header forgets the size again.
  cam.SetActive(false);
  std::vector<uint8_t> bareIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  H264_FRAME_INFO b = frame(bareIdr, kFrameTypeVideo, kVideoIFrame);
  KZCameraLogic::OnLiveFrame(1, &b, &cam);
  KZCameraLogic::OnLiveFrame(1, &p, &cam);
  EXPECT_FALSE(cam.IsActive());
}

// Recorded playback through the real playback manager on the device's
// playback socket; the session is deleted while frames flow.
TEST(PlayBackAdapterDevice, PlaysDeviceRecordingsToAViewerAndStopsCleanly) {
  devsim::DeviceSim& dev = LoggedInDevice();
  devsim::Recording a;
  a.channel = 1;
  a.start = devsim::DateTime{2024, 3, 1, 23, 58, 0};
  a.end = devsim::DateTime{2024, 3, 2, 0, 1, 0};
  devsim::Recording b = a;
  b.start = devsim::DateTime{2024, 3, 2, 10, 0, 0};
  b.end = devsim::DateTime{2024, 3, 2, 10, 5, 0};
  dev.SetRecordings({a, b});

  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  platsim::TransferServer& viewer = sim.Transfer();
  PlayBackSessionPtr session(new KZPlayBackLogic(1, nullptr));
  ASSERT_TRUE(session->StartPlayBack(77, "127.0.0.1", std::to_string(sim.TransferPort())));
  ASSERT_TRUE(viewer.WaitForRegistration("bak77", seconds(5)));
  ASSERT_TRUE(viewer.QueryRecords("bak77", "2024-03-01 00:00:00", "2024-03-02 23:59:59"));
  platsim::Received answer;
  ASSERT_TRUE(viewer.WaitForMessage("bak77", 4, seconds(30), &answer));
  EXPECT_EQ(answer.msg.params["status"], "1");
  EXPECT_EQ(answer.msg.params["data"], "2024-03-01;2024-03-02;");
  EXPECT_EQ(answer.msg.params["time"], "1438-1439|;0-1|600-605|;");

  ASSERT_TRUE(viewer.PlaybackStart("bak77"));
  ASSERT_TRUE(viewer.WaitForFrames("bak77", 10, seconds(20)));
  EXPECT_TRUE(viewer.Stats("bak77").firstFrameKey);

  ASSERT_TRUE(viewer.Pause("bak77"));
  std::this_thread::sleep_for(milliseconds(100));
  uint64_t closes = dev.Playback().closes;
  session->Stop();
  session.reset();
  EXPECT_GT(dev.Playback().closes, closes);
}
