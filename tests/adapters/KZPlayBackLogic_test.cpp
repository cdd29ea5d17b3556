/*
 * Exercises KZPlayBackLogic against a FakeRecordDevice that logs every search query, open, seek
 * and close, and counts frame and end callbacks while the test thread waits on them. Each test
 * first calls QueryRecord, which both answers the per-day minute map and opens the first found
 * file. The tests then check what the device saw: files opened one after another, frames spaced by
 * rate and speed, Pause holding one callback, SeekTo reopening the right file, and Stop or
 * deletion leaving no callback running. The last test drives the same session through the platform
 * simulator's viewer.
 */
#include "adapters/KZPlayBackLogic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "adapters/FakeRecordDevice.h"
#include "adapters/RecordWords.h"
#include "platsim/PlatSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Builds a RecordTime field by field, so that the cases below read as calendar values.
RecordTime T(int y, int mo, int d, int h, int mi, int s) {
  RecordTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

// Expected error texts, compared byte for byte with what QueryRecord writes into its error string.
const std::string kTimeError = "\xCA\xB1\xBC\xE4\xB4\xED\xCE\xF3";
const std::string kSearchFailed = "\xCB\xD1\xCB\xF7\xCA\xA7\xB0\xDC";

// Fixture whose device holds two files: A runs across midnight into 2015-06-02, and B runs on the
// morning of the 2nd.
class PlayBackAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    device.files = {FakeRecordDevice::MakeFile("A", T(2015, 6, 1, 23, 30, 0), T(2015, 6, 2, 0, 10, 0)),
                    FakeRecordDevice::MakeFile("B", T(2015, 6, 2, 8, 0, 0), T(2015, 6, 2, 8, 20, 30))};
  }
  // Destroys the session while the device is still alive, so the session's stop can still close
  // playbacks on the device.
  void TearDown() override { session.reset(); }

  void Make(int channel = 3) { session = std::make_unique<KZPlayBackLogic>(channel, nullptr, &device); }

  // Searches a fixed range covering both fixture days and returns QueryRecord's code, which is 1
  // on success and 0 on failure in these tests.
  int Query(RecordMap* result = nullptr, std::string* error = nullptr) {
    RecordMap r;
    std::string e;
    int rc = session->QueryRecord("2015-06-01 00:00:00", "2015-06-02 23:59:59", r, e);
    if (result != nullptr) *result = r;
    if (error != nullptr) *error = e;
    return rc;
  }

  // Frame callbacks are counted once they returned; a held callback has not.
  bool FramesSettle(int* count) {
    // Samples the frame count, waits 150 ms and reports whether it stayed the same, meaning no
    // further frame callback has returned.
    int before = device.FramesCalled();
    std::this_thread::sleep_for(milliseconds(150));
    *count = device.FramesCalled();
    return *count == before;
  }

  FakeRecordDevice device;  // outlives the session (declared first)
  std::unique_ptr<KZPlayBackLogic> session;
};

}  // namespace

// With two frames per file, both files play through: 2 files times 2 frames gives the 4 frame
// calls checked below.
TEST_F(PlayBackAdapter, QueryAnswersMinutesPerDayAndPlaysTheFilesInTurn) {
  device.framesPerFile = 2;
  Make();
  RecordMap result;
  ASSERT_EQ(Query(&result), 1);
  // A from 23:30 gives 23*60+30 = 1410 up to the day's last minute 1439, then 0 to 10 on the 2nd;
  // B from 08:00 to 08:20:30 gives 480 to 500.
  RecordMap want = {{"2015-06-01", {{1410, 1439}}}, {"2015-06-02", {{0, 10}, {480, 500}}}};
  EXPECT_EQ(result, want);
  EXPECT_EQ(session->GetSpeed(), 1.0);

  // The device received one search query: channel 3 in word 0, the start time block at offset 8
  // with its minute word set to 1, and the stop time block at offset 40.
  std::vector<uint8_t> q = device.LastQuery();
  ASSERT_EQ(q.size(), kSearchQueryLen);
  EXPECT_EQ(GetLe32(q.data(), 0), 3);
  EXPECT_EQ(GetLe32(q.data(), 4), 5);
  EXPECT_EQ(GetTimeBlock(q.data() + 8).minute, 1);
  EXPECT_EQ(GetTimeBlock(q.data() + 40).hour, 23);

  // Each end opens the next file; after the last nothing more is opened.
  ASSERT_TRUE(device.WaitFor([&] { return device.EndsCalled() == 2; }));
  // The extra wait gives a wrongly started third open time to show up before the list is checked.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(device.Opened(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(device.FramesCalled(), 4);
  EXPECT_FALSE(session->HasOpenPlayBack());
  EXPECT_EQ(session->GetFileIndex(), 1);
  EXPECT_EQ(session->GetLastFrameRate(), 25);
}

// Every failure returns 0 with the matching error text, an empty map, no opened file, and a SeekTo
// that finds nothing. Each case builds its own device and session.
TEST_F(PlayBackAdapter, QueryFailures) {
  struct Case {
    const char* start;
    const char* stop;
    int findResult;
    bool noFiles;
    std::string error;
  };
  // A malformed or impossible time fails before any search. A failing find result and an empty
  // file list both report a failed search.
  const Case cases[] = {
      {"2015-6-01 00:00:00", "2015-06-02 00:00:00", 0, false, kTimeError},   // 18 characters
      {"2015-06-01 00:00:00", "2015-06-02 0a:00:00", 0, false, kTimeError},  // non-digit
      {"2015-02-30 00:00:00", "2015-06-02 00:00:00", 0, false, kTimeError},  // no such day
      {"2015-06-01 00:00:00", "2015-06-02 00:00:00", -1005, false, kSearchFailed},
      {"2015-06-01 00:00:00", "2015-06-02 00:00:00", 0, true, kSearchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + std::string(" ") + c.stop);
    FakeRecordDevice dev;
    dev.files = device.files;
    if (c.noFiles) dev.files.clear();
    dev.findResult = c.findResult;
    KZPlayBackLogic pb(0, nullptr, &dev);
    RecordMap result;
    std::string error;
    EXPECT_EQ(pb.QueryRecord(c.start, c.stop, result, error), 0);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(dev.Opened().empty());
    EXPECT_FALSE(pb.SeekTo("2015-06-02 08:10:00"));  // nothing found to seek in
  }
}

// QueryRecord still returns 1 when the first open fails, but no playback is held afterwards.
TEST_F(PlayBackAdapter, OpenFailureLeavesNoPlayback) {
  device.openResult = -1007;
  Make();
  EXPECT_EQ(Query(), 1);  // the search itself succeeded
  EXPECT_FALSE(session->HasOpenPlayBack());
  EXPECT_FALSE(session->SeekTo("2015-06-02 08:10:00"));
  EXPECT_TRUE(device.Seeks().empty());  // no seek for a worker we do not hold
}

// Four frames give three intervals, so the span from first to last frame must be at least three
// times the lower bound. That bound is about 10% below the expected interval to allow for timing
// jitter.
TEST_F(PlayBackAdapter, FramesArePacedByRateAndSpeed) {
  struct Case {
    int frameRate;
    int speedUps;
    int slowDowns;
    int minIntervalMs;  // lower bound of the mean interval
  };
  // 25 fps gives 1000/25 = 40 ms; a rate of 0 is paced as 25 fps; 10 fps slowed once (speed 2)
  // gives 2*100 = 200 ms.
  const Case cases[] = {
      {25, 0, 0, 36},   // 40 ms
      {0, 0, 0, 36},    // no rate: as at 25 fps, never a division by zero
      {10, 0, 1, 180},  // 200 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameRate);
    FakeRecordDevice dev;
    dev.files = {device.files[0]};
    dev.framesPerFile = 4;
    dev.frameRate = c.frameRate;
    KZPlayBackLogic pb(0, nullptr, &dev);
    RecordMap r;
    std::string e;
    ASSERT_EQ(pb.QueryRecord("2015-06-01 00:00:00", "2015-06-02 23:59:59", r, e), 1);
    for (int i = 0; i < c.speedUps; ++i) pb.SpeedUp();
    for (int i = 0; i < c.slowDowns; ++i) pb.SlowDown();
    ASSERT_TRUE(dev.WaitFor([&] { return dev.FramesCalled() == 4; }, 10000));
    auto times = dev.FrameTimes();
    auto spanMs = std::chrono::duration_cast<milliseconds>(times.back() - times.front()).count();
    EXPECT_GE(spanMs, 3 * c.minIntervalMs);
  }
}

// Each SpeedUp halves the factor down to a floor of 0.0625. Ten SlowDowns from there double it to
// 8, then it stays at 8.
TEST_F(PlayBackAdapter, SpeedFactorStaysWithinLimits) {
  Make();
  const double faster[] = {0.5, 0.25, 0.125, 0.0625, 0.0625};
  for (double want : faster) {
    session->SpeedUp();
    EXPECT_EQ(session->GetSpeed(), want);
  }
  for (int i = 0; i < 10; ++i) session->SlowDown();
  EXPECT_EQ(session->GetSpeed(), 8.0);
}

// Four speed-ups give speed 0.0625, so at 25 fps frames come about 2 ms apart. Pause must then
// stop the count with exactly one callback blocked inside, and Resume must let at least three more
// frames through.
TEST_F(PlayBackAdapter, PauseHoldsFramesAndResumeReleasesThem) {
  device.framesPerFile = 1000;
  Make();
  ASSERT_EQ(Query(), 1);
  for (int i = 0; i < 4; ++i) session->SpeedUp();
  ASSERT_TRUE(device.WaitFor([&] { return device.FramesCalled() >= 3; }));
  session->Pause();
  int held = 0;
  ASSERT_TRUE(device.WaitFor([&] { return FramesSettle(&held); }));
  EXPECT_EQ(device.RunningCallbacks(), 1);  // the next frame waits inside its callback
  session->Resume();
  EXPECT_TRUE(device.WaitFor([&] { return device.FramesCalled() >= held + 3; }));
}

// While a frame callback is held by Pause, deleting the session must wake it. The destructor must
// return well within 3 s, close the playback, and no frame may arrive afterwards.
TEST_F(PlayBackAdapter, StopWhilePausedReturnsPromptlyAndNothingRunsAfterIt) {
  device.framesPerFile = 1000;
  Make();
  ASSERT_EQ(Query(), 1);
  ASSERT_TRUE(device.WaitFor([&] { return device.FramesCalled() >= 1; }));
  session->Pause();
  ASSERT_TRUE(device.WaitFor([&] { return device.RunningCallbacks() == 1; }));
  auto t0 = Clock::now();
  session.reset();  // destructor: Stop, then the object is gone
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 3000);
  EXPECT_EQ(device.RunningCallbacks(), 0);
  EXPECT_GE(device.Closes(), 1);
  int count = device.FramesCalled();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(device.FramesCalled(), count);
}

// Deleting the session while frames flow and files switch: under the address
// sanitizer any callback that ran on the deleted object would be reported.
TEST_F(PlayBackAdapter, DeleteWhileFramesFlowAndFilesSwitch) {
  // Thirty 50-second files of two frames each, played at speed 0.0625, make frames and file
  // switches fast. Waits of 0, 3, ..., 33 ms move the stop to different moments, and the round
  // number modulo 3 adds a pause or a seek before it.
  for (int round = 0; round < 12; ++round) {
    FakeRecordDevice dev;
    for (int i = 0; i < 30; ++i)
      dev.files.push_back(FakeRecordDevice::MakeFile("F" + std::to_string(i), T(2015, 6, 1, 10, i, 0),
                                                     T(2015, 6, 1, 10, i, 50)));
    dev.framesPerFile = 2;
    auto pb = std::make_unique<KZPlayBackLogic>(0, nullptr, &dev);
    RecordMap r;
    std::string e;
    ASSERT_EQ(pb->QueryRecord("2015-06-01 00:00:00", "2015-06-01 23:59:59", r, e), 1);
    for (int i = 0; i < 4; ++i) pb->SpeedUp();
    std::this_thread::sleep_for(milliseconds(3 * round));
    if (round % 3 == 1) pb->Pause();
    // 10:20:10 lies inside file F20, which runs from 10:20:00 to 10:20:50.
    if (round % 3 == 2) pb->SeekTo("2015-06-01 10:20:10");
    pb->Stop();
    EXPECT_EQ(dev.RunningCallbacks(), 0);
    pb.reset();
    int frames = dev.FramesCalled();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(dev.FramesCalled(), frames);
  }
}

// Seeking to 11:10:20 must close A, open B and send one seek record naming B with the requested
// time at kFileStartOffset; the file index becomes 1.
TEST_F(PlayBackAdapter, SeekOpensTheFileHoldingTheMoment) {
  device.files = {FakeRecordDevice::MakeFile("A", T(2015, 6, 1, 10, 0, 0), T(2015, 6, 1, 10, 30, 0)),
                  FakeRecordDevice::MakeFile("B", T(2015, 6, 1, 11, 0, 0), T(2015, 6, 1, 11, 30, 0))};
  device.framesPerFile = 1000;
  Make();
  ASSERT_EQ(Query(), 1);
  EXPECT_TRUE(session->SeekTo("2015-06-01 11:10:20"));
  EXPECT_EQ(device.Opened(), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(device.Seeks().size(), 1u);
  FakeRecordDevice::Record seek = device.Seeks()[0];
  EXPECT_EQ(GetLe32(seek.data(), 0), 11);  // the worker of the second open
  EXPECT_EQ(FileRecordName(seek.data()), "B");
  RecordTime at = GetTimeBlock(seek.data() + kFileStartOffset);
  EXPECT_EQ(LinearTime(at), LinearTime(T(2015, 6, 1, 11, 10, 20)));
  EXPECT_EQ(session->GetFileIndex(), 1);
  EXPECT_GE(device.Closes(), 1);  // the playback of A was closed

  // The exact start second, a moment between files and a malformed text match nothing.
  EXPECT_FALSE(session->SeekTo("2015-06-01 11:00:00"));
  EXPECT_FALSE(session->SeekTo("2015-06-01 10:45:00"));
  EXPECT_FALSE(session->SeekTo("2015-06-01 10:4:00"));
  EXPECT_EQ(device.Opened().size(), 2u);
  EXPECT_TRUE(session->HasOpenPlayBack());  // playback goes on where it was
}

// SeekTo must release the frame held by Pause and return promptly. Because the pause state is
// kept, the first frame of B is held in its callback as well.
TEST_F(PlayBackAdapter, SeekWhilePausedReleasesTheHeldFrame) {
  device.framesPerFile = 1000;
  Make();
  ASSERT_EQ(Query(), 1);
  ASSERT_TRUE(device.WaitFor([&] { return device.FramesCalled() >= 1; }));
  session->Pause();
  ASSERT_TRUE(device.WaitFor([&] { return device.RunningCallbacks() == 1; }));
  auto t0 = Clock::now();
  EXPECT_TRUE(session->SeekTo("2015-06-02 08:10:00"));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 3000);
  // Still paused: the new file's first frame waits too.
  EXPECT_TRUE(device.WaitFor([&] { return device.RunningCallbacks() == 1; }));
  EXPECT_EQ(device.Opened().back(), "B");
}

// The whole session against the platform simulator's viewer.
TEST(PlayBackAdapterPlatform, ViewerQueriesPlaysPausesAndChangesSpeed) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  FakeRecordDevice device;
  device.files = {FakeRecordDevice::MakeFile("A", T(2015, 6, 1, 23, 30, 0), T(2015, 6, 2, 0, 10, 0))};
  device.framesPerFile = 100000;
  ShutdownThenDeletePtr<KZPlayBackLogic> session(new KZPlayBackLogic(1, nullptr, &device));
  // The session registers with the simulator's transfer server as "bak1234", and the viewer then
  // addresses it by that name.
  ASSERT_TRUE(session->StartPlayBack(1234, "127.0.0.1", std::to_string(sim.TransferPort())));
  platsim::TransferServer& viewer = sim.Transfer();
  ASSERT_TRUE(viewer.WaitForRegistration("bak1234", std::chrono::seconds(5)));

  ASSERT_TRUE(viewer.QueryRecords("bak1234", "2015-06-01 20:00:00", "2015-06-02 02:00:00"));
  platsim::Received answer;
  ASSERT_TRUE(viewer.WaitForMessage("bak1234", 4, std::chrono::seconds(5), &answer));
  EXPECT_EQ(answer.msg.params["status"], "1");
  // The range 20:00 to 02:00 still covers both halves of file A: the days are listed one per ";",
  // and each day's minute spans are joined by "|" in the same order.
  EXPECT_EQ(answer.msg.params["data"], "2015-06-01;2015-06-02;");
  EXPECT_EQ(answer.msg.params["time"], "1410-1439|;0-10|;");

  ASSERT_TRUE(viewer.PlaybackStart("bak1234"));
  ASSERT_TRUE(viewer.WaitForFrames("bak1234", 5, std::chrono::seconds(10)));
  platsim::StreamStats stats = viewer.Stats("bak1234");
  EXPECT_TRUE(stats.firstFrameKey);
  // The key frame's stamp (1000 s from the device) goes out in milliseconds,
  // so the following frames' +1000/rate steps keep the stamps rising.
  EXPECT_EQ(stats.firstTimestamp, 1000u * 1000u);
  EXPECT_GT(stats.lastTimestamp, stats.firstTimestamp);
  EXPECT_EQ(stats.width, 640);
  EXPECT_EQ(stats.height, 360);

  ASSERT_TRUE(viewer.SpeedUp("bak1234"));
  ASSERT_TRUE(viewer.WaitForMessage("bak1234", 5, std::chrono::seconds(5), &answer));
  // A speed-up answers with the new factor 0.5, written with six decimals.
  EXPECT_EQ(answer.msg.params["speed"], "0.500000");

  ASSERT_TRUE(viewer.Pause("bak1234"));
  ASSERT_TRUE(device.WaitFor([&] { return device.RunningCallbacks() == 1; }));
  uint64_t paused = viewer.Stats("bak1234").videoFrames;
  std::this_thread::sleep_for(milliseconds(200));
  // At most one frame may still arrive after the pause, the one already in flight.
  EXPECT_LE(viewer.Stats("bak1234").videoFrames, paused + 1);
  ASSERT_TRUE(viewer.Resume("bak1234"));
  EXPECT_TRUE(viewer.WaitForFrames("bak1234", paused + 5, std::chrono::seconds(10)));

  session->Stop();
}
