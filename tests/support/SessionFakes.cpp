/*
 * Implements the recording fakes: each overridden device call appends a text entry to the object's
 * own CallLog, while stop calls and destructors also append to a shared teardown log that
 * FakeServerLogic owns, so a test can check the order in which sessions were stopped and
 * destroyed. FakeServerLogic creates the camera and playback fakes with its own timing and keeps
 * raw pointers to the cameras so tests can reach them. It answers device queries from fields
 * guarded by deviceLock. CallLog::Wait sleeps on a condition variable that every Add signals.
 */
#include "support/SessionFakes.h"

#include <chrono>

SessionTiming FakeClock::Timing() const {
  SessionTiming timing;
  // The lambda captures this, so the returned timing must not outlive the clock.
  timing.now = [this] { return Now(); };
  timing.maxWaitMs = 20;
  timing.reconnectPauseMs = 50;
  timing.connectTimeoutSec = 2;
  return timing;
}

void CallLog::Add(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.push_back(call);
  }
  // Notifying after the lock is released lets woken waiters take m_Lock at once; notify_all is
  // used because several Wait calls may be looking for different entries.
  m_Changed.notify_all();
}

std::vector<std::string> CallLog::Calls() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Returns a copy, so the caller can iterate it while other threads keep adding.
  return m_Calls;
}

int CallLog::Count(const std::string& call) {
  std::lock_guard<std::mutex> lock(m_Lock);
  int n = 0;
  for (const std::string& c : m_Calls) n += c == call ? 1 : 0;
  return n;
}

bool CallLog::Wait(const std::string& call, int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  // The predicate recounts under the lock on every wakeup, so entries added before the call also
  // count and spurious wakeups are harmless. The result is false if fewer than n matches exist
  // when timeoutMs runs out. Example: Wait("Stop", 2) after one Stop returns true as soon as a
  // second Stop is added.
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    int seen = 0;
    for (const std::string& c : m_Calls) seen += c == call ? 1 : 0;
    return seen >= n;
  });
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Calls.clear();
}

FakeCameraLogic::~FakeCameraLogic() {
  // Shutdown runs first, so ~Camera is logged after anything Shutdown itself logs.
  Shutdown();
  if (m_Teardown != nullptr) m_Teardown->Add("~Camera(" + std::to_string(GetChannelIndex()) + ")");
}

void FakeCameraLogic::StopStream() {
  log.Add("StopStream");
  if (m_Teardown != nullptr) m_Teardown->Add("StopStream(" + std::to_string(GetChannelIndex()) + ")");
}

FakePlayBackLogic::~FakePlayBackLogic() {
  Shutdown();
  // The counter is raised before the teardown entry, so a test that sees ~PlayBack in the log also
  // sees the count.
  if (m_Destroyed != nullptr) m_Destroyed->fetch_add(1);
  if (m_Teardown != nullptr) m_Teardown->Add("~PlayBack(" + std::to_string(GetPlayBackId()) + ")");
}

void FakePlayBackLogic::Stop() {
  log.Add("Stop");
  if (m_Teardown != nullptr) m_Teardown->Add("Stop(" + std::to_string(GetPlayBackId()) + ")");
}

int FakePlayBackLogic::QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                                   std::string& errorMsg) {
  log.Add("QueryRecord(" + startTime + "," + stopTime + ")");
  // A queryResult of 0 simulates failure: errorMsg gets queryError and result is left untouched.
  // Any other value copies records and is returned unchanged.
  if (queryResult == 0) {
    errorMsg = queryError;
    return 0;
  }
  result = records;
  return queryResult;
}

void RecordingNotify::OnCameraNotify(PlatformMsg& msg) {
  log.Add("active(" + msg.params["cameraId"] + "," + msg.params["active"] + ")");
}

void RecordingNotify::OnPlayBackRequest(std::string cameraId, PlatformMsg request, int fromProxy) {
  // The entry is request(<cameraId>,<fromProxy>,<msgType>).
  log.Add("request(" + cameraId + "," + std::to_string(fromProxy) + "," + std::to_string(request.msgType) +
          ")");
}

void RecordingNotify::OnPlayBackClose(uint32_t playBackId) {
  log.Add("close(" + std::to_string(playBackId) + ")");
}

FakeServerLogic::~FakeServerLogic() {
  // Called in the derived destructor so that session teardown can still write to teardown and
  // playBacksDestroyed, members that are destroyed only after this body.
  ReleaseSessions();
}

CameraSessionPtr FakeServerLogic::CreateCamera(ICameraNotify* notify, int channelIndex) {
  // The camera gets &teardown, a member of this server. m_Cameras keeps only a raw pointer, while
  // ownership passes to the returned CameraSessionPtr.
  FakeCameraLogic* camera = new FakeCameraLogic(notify, channelIndex, Timing(), &teardown);
  {
    std::lock_guard<std::mutex> lock(m_CamerasLock);
    m_Cameras.push_back(camera);
  }
  // Logged last: a test that saw the call finds the camera.
  log.Add("CreateCamera(" + std::to_string(channelIndex) + ")");
  return CameraSessionPtr(camera);
}

PlayBackSessionPtr FakeServerLogic::CreatePlayBack(int channelIndex, IPlayBackNotify* notify) {
  // Logged before the support check, so a refused request still shows up; with playBackSupported
  // false the caller gets null.
  log.Add("CreatePlayBack(" + std::to_string(channelIndex) + ")");
  if (!playBackSupported.load()) return nullptr;
  return PlayBackSessionPtr(
      new FakePlayBackLogic(channelIndex, notify, Timing(), &playBacksDestroyed, &teardown));
}

bool FakeServerLogic::QueryChannelKinds(std::vector<uint8_t>& kinds) {
  std::lock_guard<std::mutex> lock(deviceLock);
  kinds = channelKinds;
  return channelInfoOk;
}

bool FakeServerLogic::QueryDigChannelState(int channel, int32_t (&state)[kStateWords]) {
  std::lock_guard<std::mutex> lock(deviceLock);
  // Channels outside digState fail without logging. Word 0 comes from digState, and each other
  // word i is channel*100+i; for example, channel 2 gives words 201, 202 and so on.
  if (channel < 0 || static_cast<size_t>(channel) >= digState.size()) return false;
  state[0] = digState[channel];
  for (int i = 1; i < kStateWords; ++i) state[i] = channel * 100 + i;
  log.Add("DigState(" + std::to_string(channel) + ")");
  return true;
}

FakeCameraLogic* FakeServerLogic::Camera(int channelIndex) {
  std::lock_guard<std::mutex> lock(m_CamerasLock);
  // The first camera made for the index wins; a later camera on the same channel is never
  // returned.
  for (FakeCameraLogic* c : m_Cameras) {
    if (c->GetChannelIndex() == channelIndex) return c;
  }
  return nullptr;
}
