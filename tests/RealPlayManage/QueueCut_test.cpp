// A live-data message the full queue drops is a hole in the byte stream of its
// (channel, stream): whatever the parser held or receives next across that
// hole can't be trusted. The consumers of that stream must get only frames
// the device sent, whole, and after the hole start again at an I-frame; the
// messages queued before the hole are delivered as usual, and the other
// streams see nothing of it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"
#include "RealPlayManage/RealPlayManager.h"
#include "support/AgentProcess.h"
#include "support/Eventually.h"
#include "support/FakeLocalSdkDevice.h"
#include "support/StartCodeFrames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One consumer: a copy of every frame it got (header and payload) and whether
// it came on the test's own thread (delivered on arrival).
struct Receiver {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<Bytes> frames;
  std::vector<bool> onTestThread;
  std::thread::id testThread = std::this_thread::get_id();
  // The first call waits until Release: the delivering thread stands still.
  bool holdFirst = false;
  bool entered = false;
  bool released = false;

  bool Entered() {
    std::lock_guard<std::mutex> g(lock);
    return entered;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return frames.size();
  }
  bool Got(const Bytes& frame) {
    std::lock_guard<std::mutex> g(lock);
    return !frames.empty() && frames.back() == frame;
  }
  bool LastOnTestThread() {
    std::lock_guard<std::mutex> g(lock);
    return !onTestThread.empty() && onTestThread.back();
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cond.notify_all();
  }
};

int Receive(RealPlayHandle, H264_FRAME_INFO* frame, void* user) {
  Receiver* r = static_cast<Receiver*>(user);
  std::unique_lock<std::mutex> g(r->lock);
  const long headerBytes = frame->pcontent - frame->pheader;
  if (headerBytes >= 0 && headerBytes <= 64 && frame->framelen >= 0) {
    r->frames.emplace_back(frame->pheader, frame->pcontent + frame->framelen);
  } else {
    r->frames.emplace_back();  // nothing a device sends
  }
  r->onTestThread.push_back(std::this_thread::get_id() == r->testThread);
  if (r->holdFirst && !r->entered) {
    r->entered = true;
    r->cond.wait_for(g, std::chrono::seconds(20), [r] { return r->released; });
  }
  return 0;
}

// The frames of one device stream, each with a label ("I1", "P2": kind and
// sequence number) and a fill byte of its own, so any mix-up shows.
struct FrameSpec {
  char kind;  // 'I' or 'P'
  uint8_t seq;
  size_t payload;
};

// "I1 P2:64 ...": kind, sequence number and, when not the usual 64 (I) or
// 32 (P) bytes, the payload length.
std::vector<FrameSpec> ParseFrames(const std::string& text) {
  std::vector<FrameSpec> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    FrameSpec f{word[0], static_cast<uint8_t>(std::stoi(word.substr(1))), size_t(word[0] == 'I' ? 64 : 32)};
    const size_t colon = word.find(':');
    if (colon != std::string::npos) f.payload = std::stoul(word.substr(colon + 1));
    out.push_back(f);
  }
  return out;
}

struct DeviceStream {
  std::vector<Bytes> frames;
  std::vector<std::string> labels;
  Bytes bytes;
  std::vector<size_t> offsets;  // of each frame in bytes

  DeviceStream(const std::vector<FrameSpec>& specs, uint8_t fillBase) {
    for (const FrameSpec& s : specs) {
      const uint8_t fill = static_cast<uint8_t>(fillBase + s.seq);
      frames.push_back(s.kind == 'I' ? testframes::IFrame(s.seq, s.payload, fill)
                                     : testframes::PFrame(s.seq, s.payload, fill));
      labels.push_back(s.kind + std::to_string(s.seq));
      offsets.push_back(bytes.size());
      bytes.insert(bytes.end(), frames.back().begin(), frames.back().end());
    }
  }
  // Messages ending at (frame index, bytes into that frame); the last one
  // ends with the stream.
  std::vector<Bytes> Split(const std::vector<std::pair<int, size_t>>& ends) const {
    std::vector<Bytes> out;
    size_t from = 0;
    for (const auto& e : ends) {
      const size_t to = offsets[e.first] + e.second;
      out.emplace_back(bytes.begin() + from, bytes.begin() + to);
      from = to;
    }
    out.emplace_back(bytes.begin() + from, bytes.end());
    return out;
  }
  // "I1 P2 ...", a frame the device never sent as "damaged(N bytes)".
  std::string Describe(const std::vector<Bytes>& got) const {
    std::string out;
    for (const Bytes& f : got) {
      if (!out.empty()) out += ' ';
      std::string label = "damaged(" + std::to_string(f.size()) + " bytes)";
      for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] == f) label = labels[i];
      }
      out += label;
    }
    return out;
  }
  std::string All() const { return Describe(frames); }
};

enum class Limit { kMessages, kBytes };

struct CutCase {
  const char* name;
  const char* frames;                        // see ParseFrames
  std::vector<std::pair<int, size_t>> ends;  // see DeviceStream::Split
  int firstDropped;                          // message index
  int dropped;                               // messages
  const char* expected;                      // what each consumer of the stream gets
};

const CutCase kCases[] = {
    // Two whole P-frames lost: the P-frames behind them refer to them.
    {"between frames",
     "I1 P2 P3 P4 P5 P6 P7 I8 P9",
     {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}},
     3,
     2,
     "I1 P2 P3 I8 P9"},
    // The tail of P4 is lost, and the next message (P5, exactly as long as
    // that tail, and P6) would complete it: the parser can't tell.
    {"inside a frame",
     "I1 P2 P3 P4:64 P5:24 P6 I7 P8",
     {{1, 0}, {2, 0}, {3, 0}, {3, 40}, {4, 0}, {6, 0}, {7, 0}},
     4,
     1,
     "I1 P2 P3 I7 P8"},
    // The tail of an I-frame and the head of the next frame are lost; the
    // next message is one byte short of what the I-frame still needed.
    {"across a frame boundary",
     "I1 P2 I3:200 P4 P5 P6 I7 P8",
     {{1, 0}, {2, 0}, {2, 100}, {3, 5}, {6, 0}, {7, 0}},
     3,
     1,
     "I1 P2 I7 P8"},
};

class QueueCutTest : public ::testing::Test {
 protected:
  static void Insert(CRealPlayManager& live, int channel, int stream, const Bytes& payload) {
    std::vector<uint8_t> msg = FakeLocalSdkDevice::Message(1014, 0, payload, static_cast<uint8_t>(channel),
                                                           static_cast<uint8_t>(stream));
    live.InsertDataToQueue(reinterpret_cast<char*>(msg.data()), static_cast<int>(msg.size()));
  }

  // Fills the queue of the stalled manager with messages of the stall slot
  // until a message of `next` bytes is refused by the given limit (and only
  // by it).
  static void FillQueue(CRealPlayManager& live, Limit limit, size_t next) {
    const size_t head = LOCALSDK_HEAD_LEN;
    if (limit == Limit::kMessages) {
      const Bytes small = testframes::PFrame(2);
      for (int i = 0;
           i <= CRealPlayManager::kQueueLimit && live.GetQueueSize() <= CRealPlayManager::kQueueLimit; ++i)
        Insert(live, kStall.first, kStall.second, small);
      ASSERT_EQ(CRealPlayManager::kQueueLimit + 1, live.GetQueueSize());
      ASSERT_LE(live.GetQueueBytes() + head + next, CRealPlayManager::kQueueByteLimit);
      return;
    }
    const Bytes big(60000, 0);
    for (int i = 0; i < 100 && live.GetQueueBytes() + head + big.size() <= CRealPlayManager::kQueueByteLimit;
         ++i)
      Insert(live, kStall.first, kStall.second, big);
    const size_t room = CRealPlayManager::kQueueByteLimit - live.GetQueueBytes();
    if (room >= head + 8) Insert(live, kStall.first, kStall.second, Bytes(room - head - 8, 0));
    ASSERT_LT(live.GetQueueSize(), CRealPlayManager::kQueueLimit);
    ASSERT_GT(live.GetQueueBytes() + head + next, CRealPlayManager::kQueueByteLimit);
  }

  void Run(const CutCase& c, Limit limit, bool onArrival);

  // The slot whose consumer holds the delivering thread, the stream that
  // loses messages, and another stream of the same channel.
  static constexpr std::pair<int, int> kStall{1, 0};
  static constexpr std::pair<int, int> kCut{0, 0};
  static constexpr std::pair<int, int> kOther{0, 1};
};

constexpr std::pair<int, int> QueueCutTest::kStall;
constexpr std::pair<int, int> QueueCutTest::kCut;
constexpr std::pair<int, int> QueueCutTest::kOther;

void QueueCutTest::Run(const CutCase& c, Limit limit, bool onArrival) {
  const DeviceStream cut(ParseFrames(c.frames), 0x40);
  const std::vector<Bytes> cutMessages = cut.Split(c.ends);
  // The other stream has a frame split around the hole: its parser must keep
  // the first half.
  std::vector<FrameSpec> otherSpecs = {{'I', 1, 64}, {'P', 2, 32}, {'P', 3, 100}};
  for (uint8_t seq = 4; seq < 110; ++seq) otherSpecs.push_back({'P', seq, 32});
  const DeviceStream other(otherSpecs, 0x80);
  // I1, P2, the head of P3 before the hole, its tail after it (the rest of
  // the stream is sent frame by frame).
  const std::vector<Bytes> otherMessages = other.Split({{1, 0}, {2, 0}, {2, 50}, {3, 0}});

  Receiver stall, first, second, third;
  stall.holdFirst = true;
  CRealPlayManager live;
  live.SetDeliverOnArrival(onArrival);
  std::thread device;
  // Runs before live is destroyed: nothing waits on the stalled consumer.
  struct Joiner {
    Receiver& r;
    std::thread& t;
    ~Joiner() {
      r.Release();
      if (t.joinable()) t.join();
    }
  } joiner{stall, device};

  RealPlayHandle handle = 0;
  ASSERT_TRUE(live.Start(4));
  ASSERT_TRUE(live.AddStream(kStall.first, kStall.second, Receive, &stall, &handle));
  ASSERT_TRUE(live.AddStream(kCut.first, kCut.second, Receive, &first, &handle));
  ASSERT_TRUE(live.AddCallback(kCut.first, kCut.second, Receive, &second, &handle));
  ASSERT_TRUE(live.AddStream(kOther.first, kOther.second, Receive, &third, &handle));

  // Delivered on arrival this would hold the inserting thread itself.
  device = std::thread([&live] { Insert(live, kStall.first, kStall.second, testframes::IFrame(1)); });
  ASSERT_TRUE(Eventually([&] { return stall.Entered(); }));

  for (int i = 0; i < c.firstDropped; ++i) {
    Insert(live, kCut.first, kCut.second, cutMessages[i]);
    if (i < 3) Insert(live, kOther.first, kOther.second, otherMessages[i]);
  }
  size_t dropBytes = 0;
  for (int i = c.firstDropped; i < c.firstDropped + c.dropped; ++i)
    dropBytes = std::max(dropBytes, cutMessages[i].size());
  ASSERT_NO_FATAL_FAILURE(FillQueue(live, limit, dropBytes));

  testing::internal::CaptureStdout();
  for (int i = c.firstDropped; i < c.firstDropped + c.dropped; ++i)
    Insert(live, kCut.first, kCut.second, cutMessages[i]);
  EXPECT_EQ(c.dropped,
            CountOccurrences(testing::internal::GetCapturedStdout(), "\n_______over size______\n"));
  EXPECT_EQ(static_cast<uint64_t>(c.dropped), live.GetDroppedMessages());

  stall.Release();
  device.join();
  ASSERT_TRUE(Eventually([&] { return live.GetQueueSize() == 0; }, 20000));

  // The rest of the other stream, a frame at a time; with delivery on
  // arrival until the test's thread delivers again, so that the messages
  // after the hole take that path.
  Insert(live, kOther.first, kOther.second, otherMessages[3]);
  size_t sent = 3;
  bool resumed = false;
  for (; sent < other.frames.size() && (sent < 8 || (onArrival && !resumed)); ++sent) {
    Insert(live, kOther.first, kOther.second, other.frames[sent]);
    ASSERT_TRUE(Eventually([&] { return third.Got(other.frames[sent]); }, 10000)) << other.labels[sent];
    resumed = third.LastOnTestThread();
  }
  if (onArrival) {
    EXPECT_TRUE(resumed) << "delivery on arrival never resumed";
  }

  for (size_t i = c.firstDropped + c.dropped; i < cutMessages.size(); ++i)
    Insert(live, kCut.first, kCut.second, cutMessages[i]);
  const Bytes& last = cut.frames.back();
  EXPECT_TRUE(Eventually([&] { return first.Got(last) && second.Got(last); }, 10000));
  live.Stop();

  for (Receiver* r : {&first, &second}) {
    std::lock_guard<std::mutex> g(r->lock);
    EXPECT_EQ(c.expected, cut.Describe(r->frames)) << (r == &first ? "first consumer" : "second consumer");
  }
  std::vector<Bytes> otherSent(other.frames.begin(), other.frames.begin() + sent);
  std::lock_guard<std::mutex> g(third.lock);
  EXPECT_EQ(other.Describe(otherSent), other.Describe(third.frames)) << "the other stream";
}

TEST_F(QueueCutTest, ConsumersRestartAtAnIFrameAfterADroppedMessage) {
  for (const CutCase& c : kCases) {
    for (const Limit limit : {Limit::kMessages, Limit::kBytes}) {
      for (const bool onArrival : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (limit == Limit::kMessages ? ", message limit" : ", byte limit") +
                     (onArrival ? ", delivery on arrival" : ", queued delivery"));
        Run(c, limit, onArrival);
      }
    }
  }
}

}  // namespace
