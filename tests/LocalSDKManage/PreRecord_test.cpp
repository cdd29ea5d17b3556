// Pre-record data from the device simulator through the LocalSDK manager and the
// pre-record frame parser: the function the pre-record start registers gets every
// frame whole, in both device formats and whatever the message cuts, and every data
// message is acknowledged with its own channel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSdkTestSupport.h"
#include "devsim/DeviceSim.h"
#include "LocalSDKManage/PreRecordFrameParser.h"
#include "support/DeviceFrames.h"

using namespace std::chrono_literals;

namespace {

// Message id of the acknowledgement the manager sends for each pre-record data message.
constexpr uint16_t kPreRecordAck = 2510;
// Number of pre-record frames the simulator is set to send for each start.
constexpr int kFrames = 60;

struct GotFrame {
  int32_t type = 0;
  int32_t subtype = 0;
  int32_t length = 0;
  std::vector<uint8_t> payload;
};

// What a registered pre-record function was given (the function has no user value).
class Receiver {
 public:
  // Copies the frame info, and copies the payload only when framelen is positive, before taking
  // the lock. The pointer is therefore read only during the call.
  void Add(const H264_FRAME_INFO* f) {
    GotFrame g;
    g.type = f->type;
    g.subtype = f->subtype;
    g.length = f->length;
    if (f->framelen > 0) g.payload.assign(f->pcontent, f->pcontent + f->framelen);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Frames.push_back(std::move(g));
  }
  std::vector<GotFrame> Frames() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Frames.clear();
  }

 private:
  std::mutex m_Mutex;
  std::vector<GotFrame> m_Frames;
};

// Globals, because the registered function gets only the frame and no user value with which to
// find a receiver.
Receiver g_First;
Receiver g_Second;
int ToFirst(H264_FRAME_INFO* frame) {
  g_First.Add(frame);
  return 0;
}
int ToSecond(H264_FRAME_INFO* frame) {
  g_Second.Add(frame);
  return 0;
}

// The pre-record start record: the channel in its first word.
std::vector<uint8_t> StartRecord(uint32_t channel) {
  // Eight bytes with the channel little-endian in the first four and zeros after: channel 2 gives
  // 02 00 00 00 00 00 00 00.
  std::vector<uint8_t> rec(8, 0);
  for (int i = 0; i < 4; ++i) rec[static_cast<size_t>(i)] = static_cast<uint8_t>(channel >> (8 * i));
  return rec;
}

// Reads the test clip and splits it into access units, the pictures the simulator puts into its
// frames.
std::vector<std::vector<uint8_t>> ClipPictures() {
  std::ifstream f(CAMLINK_TEST_DATA_DIR "/clip_1920x1080.h264", std::ios::binary);
  const std::vector<uint8_t> clip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return devsim::SplitAccessUnits(clip);
}

// Checks that `got` are the device's pre-record frames of `channel`, whole and in order.
void ExpectFramesOf(const devsim::DeviceSim& device, int channel, const std::vector<GotFrame>& got) {
  // Read once and kept for all tests. Frame i is compared with picture i modulo the clip's picture
  // count, so the device cycles through the clip.
  static const std::vector<std::vector<uint8_t>> pictures = ClipPictures();
  ASSERT_FALSE(pictures.empty());
  std::vector<devsim::PreRecordFrame> sent;
  for (const devsim::PreRecordFrame& f : device.PreRecordFrames())
    if (f.channel == channel) sent.push_back(f);
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(kFrameTypeVideo, got[i].type);
    EXPECT_EQ(sent[i].key ? kVideoIFrame : kVideoPFrame, got[i].subtype);
    // `length` is the frame's size as sent, while the payload holds only the picture; both are
    // checked.
    EXPECT_EQ(static_cast<int32_t>(sent[i].frameSize), got[i].length);
    ASSERT_EQ(sent[i].payloadSize, got[i].payload.size());
    EXPECT_TRUE(got[i].payload == pictures[i % pictures.size()]);
  }
}

class PreRecordTest : public ::testing::Test {
 protected:
  // The parser factory is bound before any manager exists and unbound only after the manager is
  // destroyed in TearDown.
  void SetUp() override {
    m_Dir = MakeTempDir();
    g_First.Clear();
    g_Second.Clear();
    PreRecordFrameParser::BindToLocalSdk();
  }
  void TearDown() override {
    // The manager goes before the simulator it talks to, then the factory binding is cleared, and
    // the socket directory is removed last.
    m_Manager.reset();
    m_Device.reset();
    LocalSdkBindPreRecordParserFactory(nullptr);
    RemoveDir(m_Dir);
  }

  // Starts a simulator in m_Dir with no default recordings, the given format and message-size
  // range, and kFrames pre-record frames. It then starts a manager on the same directory with a
  // 3000 wait limit; Start must return 1.
  void Start(devsim::FrameFormat format, size_t minChunk, size_t maxChunk) {
    devsim::Options options;
    options.dir = m_Dir;
    options.defaultRecordings = false;
    options.format = format;
    options.minChunk = minChunk;
    options.maxChunk = maxChunk;
    options.preRecordFrames = kFrames;
    m_Device = std::make_unique<devsim::DeviceSim>(options);
    std::string error;
    ASSERT_TRUE(m_Device->Start(&error)) << error;
    m_Manager = std::make_unique<CLocalSDKManager>();
    m_Manager->SetDeviceDir(m_Dir);
    m_Manager->SetWaitLimit(3000);
    ASSERT_EQ(1, m_Manager->Start());
  }

  // Every 2510 the device got, with the channel of the 2509 it answered.
  void ExpectEveryMessageAcknowledged(int channel, uint64_t messages) {
    // Each data message must have exactly one acknowledgement and there must be no stray ones.
    // Each acknowledgement on `channel` must have an empty payload.
    const devsim::PreRecordStats stats = m_Device->PreRecord();
    EXPECT_EQ(messages, stats.messages);
    EXPECT_EQ(stats.messages, stats.acks);
    EXPECT_EQ(0u, stats.strayAcks);
    size_t acks = 0;
    for (const devsim::Request& r : m_Device->RequestsWithId(kPreRecordAck)) {
      if (r.channel != channel) continue;
      ++acks;
      EXPECT_TRUE(r.payload.empty());
    }
    EXPECT_GE(acks, 1u);
  }

  std::string m_Dir;
  std::unique_ptr<devsim::DeviceSim> m_Device;
  std::unique_ptr<CLocalSDKManager> m_Manager;
};

struct CutCase {
  const char* name;
  devsim::FrameFormat format;
  size_t minChunk;
  size_t maxChunk;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class PreRecordCutTest : public PreRecordTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PreRecordCutTest, EveryFrameReachesTheFunctionWholeAndEveryMessageIsAcknowledged) {
  const CutCase& c = GetParam();
  Start(c.format, c.minChunk, c.maxChunk);
  const std::vector<uint8_t> rec = StartRecord(1);
  // 0 means the start was accepted. WaitForPreRecord is then given until 20 s for the device to
  // report the pre-record on channel 1 done.
  ASSERT_EQ(0, m_Manager->GetPreRecordStar(rec.data(), ToFirst));
  ASSERT_TRUE(m_Device->WaitForPreRecord(1, 20s))
      << "acknowledged " << m_Device->PreRecord().acks << " of " << m_Device->PreRecord().messages;

  const std::vector<devsim::PreRecordFrame> sent = m_Device->PreRecordFrames();
  ASSERT_EQ(static_cast<size_t>(kFrames), sent.size());
  EXPECT_GE(sent[1].messages, 2) << "the second frame starts in the first message and ends in another";
  // The acknowledgement goes out after the frames of its message were handed over.
  ExpectFramesOf(*m_Device, 1, g_First.Frames());
  const uint64_t messages = m_Device->PreRecord().messages;
  EXPECT_GT(messages, 1u);
  ExpectEveryMessageAcknowledged(1, messages);
  // The total count of 2510s equals the data messages, so no acknowledgement went to another
  // channel.
  EXPECT_EQ(messages, m_Device->RequestsWithId(kPreRecordAck).size());
}

// Small cases vary message sizes from 1 to 3000 bytes. Largest cases fix every message at 65516
// bytes, so many frames share a message.
const CutCase kCutCases[] = {
    {"StartCodeSmallMessages", devsim::FrameFormat::kStartCode, 1, 3000},
    {"TqavSmallMessages", devsim::FrameFormat::kTqav, 1, 3000},
    {"StartCodeLargestMessages", devsim::FrameFormat::kStartCode, 65516, 65516},
    {"TqavLargestMessages", devsim::FrameFormat::kTqav, 65516, 65516},
};

// The case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(BothFormats, PreRecordCutTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& param) { return param.param.name; });

// The first start is on channel 0 with ToFirst, and the second on channel 2 with ToSecond. Each
// function must get only its own channel's frames.
TEST_F(PreRecordTest, ASecondStartTakesTheNewFunctionAndChannel) {
  Start(devsim::FrameFormat::kTqav, 200, 5000);
  const std::vector<uint8_t> first = StartRecord(0);
  ASSERT_EQ(0, m_Manager->GetPreRecordStar(first.data(), ToFirst));
  ASSERT_TRUE(m_Device->WaitForPreRecord(1, 20s));
  const uint64_t firstMessages = m_Device->PreRecord().messages;

  const std::vector<uint8_t> second = StartRecord(2);
  ASSERT_EQ(0, m_Manager->GetPreRecordStar(second.data(), ToSecond));
  ASSERT_TRUE(m_Device->WaitForPreRecord(2, 20s));

  ExpectFramesOf(*m_Device, 0, g_First.Frames());
  ExpectFramesOf(*m_Device, 2, g_Second.Frames());
  const std::vector<devsim::Request> acks = m_Device->RequestsWithId(kPreRecordAck);
  ASSERT_EQ(m_Device->PreRecord().messages, acks.size());
  // Acknowledgements are in sending order, so the first firstMessages carry channel 0 and all
  // later ones carry channel 2.
  for (size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(i < firstMessages ? 0 : 2, acks[i].channel) << i;
  EXPECT_EQ(0u, m_Device->PreRecord().strayAcks);
}

TEST_F(PreRecordTest, ARefusedStartKeepsTheEarlierFunction) {
  Start(devsim::FrameFormat::kStartCode, 1, 3000);
  const std::vector<uint8_t> ok = StartRecord(1);
  ASSERT_EQ(0, m_Manager->GetPreRecordStar(ok.data(), ToFirst));
  ASSERT_TRUE(m_Device->WaitForPreRecord(1, 20s));
  const size_t before = g_First.Frames().size();
  const uint64_t messages = m_Device->PreRecord().messages;

  // Channel 9 is not one of the device's four: it answers with its error result.
  const std::vector<uint8_t> refused = StartRecord(9);
  // The device answers with its error result, which the manager returns as -1 and which triggers
  // no data. A null start record is rejected with LOCALSDK_ERR_ARG.
  EXPECT_EQ(-1, m_Manager->GetPreRecordStar(refused.data(), ToSecond));
  EXPECT_EQ(messages, m_Device->PreRecord().messages) << "no data after a refusal";
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->GetPreRecordStar(nullptr, ToSecond));

  // Data the device sends anyway still goes to the function of the accepted start.
  camlink_test::StartCodeVideo key;
  key.width = 1920;
  key.height = 1080;
  const std::vector<uint8_t> picture(700, 0x5A);
  // An unsolicited 2509 on channel 1 with one 700-byte start-code frame. The wait is for the
  // acknowledgement count to reach messages + 1, which shows the message was handled.
  m_Device->Notify(2509, 1, camlink_test::StartCodeVideoFrame(key, picture.data(), picture.size()));
  ASSERT_TRUE(m_Device->WaitForRequest(kPreRecordAck, 5s, nullptr, messages + 1));
  const std::vector<GotFrame> got = g_First.Frames();
  ASSERT_EQ(before + 1, got.size());
  EXPECT_EQ(picture, got.back().payload);
  EXPECT_TRUE(g_Second.Frames().empty());
  EXPECT_EQ(1u, m_Device->PreRecord().strayAcks) << "the device had no data message waiting";
}

}  // namespace
