// Logic server: answers the device login, echoes heartbeats, sends camera
// lists and playback requests, records everything the agent sends and can be
// told to misbehave.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platsim/MessageLog.h"
#include "platsim/SimLoop.h"

namespace platsim {

enum class LoginReply {
  Accept,      // status "1" with Version, sysTime, updateUrl, uploadUrl
  Refuse,      // status "-1"
  RetryLater,  // status "-2"
  None,        // no answer
};

// One row of a camera list. Texts, so that tests can send odd values.
struct CameraEntry {
  std::string index;
  std::string cameraId;
  std::string transIp;
  std::string transPort;
};

class LogicServer : public IConnHandler {
 public:
  explicit LogicServer(SimLoop& loop);

  // Behaviour switches; safe from any thread.
  void SetLoginReply(LoginReply reply);
  void SetRefuseConnections(bool refuse);  // accept, then close at once
  void SetSilent(bool silent);             // record, never answer
  void SetEchoHeartbeat(bool echo);        // answer each type 0 with a type 0 (default on)
  // Sent right after every accepted login.
  void SetCameraListOnLogin(const std::vector<CameraEntry>& cameras);

  // Actions on the current session (the newest open connection). False when
  // there is none. Safe from any thread.
  bool SendCameraList(const std::vector<CameraEntry>& cameras);
  // The four ';'-separated lists as given, for lists of unequal length.
  bool SendCameraLists(const std::string& ids, const std::string& indexes, const std::string& ips,
                       const std::string& ports);
  bool SendPlaybackRequest(const std::string& cameraId);
  bool SendUserInfo(const std::string& userId, const std::string& nodeId);
  bool SendMessage(const Message& msg);
  bool SendText(const std::string& text);  // any text inside a text packet
  bool SendRaw(const std::string& bytes);  // any bytes, no framing added
  bool SendGarbage();                      // a text packet that holds no message
  bool SendOversizeLength();               // a length word of 262141
  bool SendMalformedJson();                // a camera list cut off mid-way
  bool CloseSession();

  // Observations; safe from any thread.
  bool Connected() const;
  size_t ConnectionCount() const;
  std::vector<Received> Messages() const;
  // Waits for the nth (1-based) received message that matches.
  bool WaitFor(const ReceivedPredicate& pred, std::chrono::milliseconds timeout, Received* out = nullptr,
               size_t nth = 1);
  bool WaitForMessage(int type, std::chrono::milliseconds timeout, Received* out = nullptr, size_t nth = 1);
  // The agent's login (type 1).
  bool WaitForLogin(std::chrono::milliseconds timeout, Received* out = nullptr, size_t nth = 1);
  // The agent's answer (type 16) to a playback request for cameraId.
  bool WaitForPlaybackAnswer(const std::string& cameraId, std::chrono::milliseconds timeout, Received* out,
                             size_t nth = 1);
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout);
  bool WaitForDisconnect(std::chrono::milliseconds timeout);

  void OnAccept(int connId) override;
  void OnPacket(int connId, const uint8_t* payload, size_t len) override;
  void OnBadLength(int connId, uint32_t length) override;
  void OnClose(int connId) override;

 private:
  bool SendLocked(const std::string& bytes);
  bool SendMessageLocked(const Message& msg) { return SendLocked(EncodeTextPacket(BuildEnvelope(msg))); }
  static Message CameraListMessage(const std::vector<CameraEntry>& cameras);
  static std::string EncodeTextPacket(const std::string& text);

  SimLoop& loop_;
  LoginReply loginReply_ = LoginReply::Accept;
  bool refuse_ = false;
  bool silent_ = false;
  bool echoHeartbeat_ = true;
  std::vector<CameraEntry> listOnLogin_;
  MessageLog log_;
  int current_ = 0;
  size_t connections_ = 0;
};

}  // namespace platsim
