// Rendezvous server: takes the agent's fixed login text and names the logic
// server in a type-1 reply (or misbehaves on request).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platsim/MessageLog.h"
#include "platsim/SimLoop.h"

namespace platsim {

// The text the agent sends first on the master connection.
extern const char kMasterLoginText[];

enum class MasterReply {
  Normal,     // LogicServerIp and LogicServerPort of the logic server
  PortZero,   // LogicServerPort "0"
  NoLogicIp,  // no LogicServerIp key
  Garbage,    // a text packet that is not a message
  Silent,     // no reply at all
};

class MasterServer : public IConnHandler {
 public:
  explicit MasterServer(SimLoop& loop);

  // Safe to call from any thread.
  void SetLogicAddress(const std::string& ip, int port);
  void SetReply(MasterReply mode);
  // Messages received (the login texts), in order.
  std::vector<Received> Messages() const;
  size_t ConnectionCount() const;
  // Waits until at least n login texts have arrived.
  bool WaitForLogins(size_t n, std::chrono::milliseconds timeout);

  void OnAccept(int connId) override;
  void OnPacket(int connId, const uint8_t* payload, size_t len) override;
  void OnBadLength(int connId, uint32_t length) override;
  void OnClose(int connId) override;

 private:
  SimLoop& loop_;
  std::string logicIp_ = "127.0.0.1";
  int logicPort_ = 0;
  MasterReply mode_ = MasterReply::Normal;
  MessageLog log_;
  size_t connections_ = 0;
};

}  // namespace platsim
