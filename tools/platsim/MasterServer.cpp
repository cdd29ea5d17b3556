/*
 * Simulates the master server that a client logs into first: each packet on its listener is
 * logged, checked against the expected login text, and answered with a type 1 message whose
 * parameters depend on the reply mode. SimLoop's thread calls OnAccept, OnPacket and OnClose while
 * dispatching. Setters and queries run on other threads and take the loop's mutex. SetLogicAddress
 * has to run before logins arrive so that the Normal reply carries a real logic address.
 */
#include "platsim/MasterServer.h"

#include "platsim/Wire.h"

namespace platsim {

// The comparison only tags the log line; a packet that differs still gets the same reply.
const char kMasterLoginText[] =
    "{\"TimeSep\":-842150451,\"appId\":1,\"clientType\":9,\"msgType\":1,\"params\":{\"userName\":\"\"},"
    "\"version\":1}";

MasterServer::MasterServer(SimLoop& loop) : loop_(loop) {}

void MasterServer::SetLogicAddress(const std::string& ip, int port) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  logicIp_ = ip;
  logicPort_ = port;
}

void MasterServer::SetReply(MasterReply mode) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  mode_ = mode;
}

std::vector<Received> MasterServer::Messages() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return log_.All();
}

size_t MasterServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return connections_;
}

// Counts every logged packet, matching or not, so n is a count of packets rather than of correct
// logins.
bool MasterServer::WaitForLogins(size_t n, std::chrono::milliseconds timeout) {
  return loop_.WaitFor([&] { return log_.All().size() >= n; }, timeout);
}

void MasterServer::OnAccept(int connId) {
  // Counts accepts only; closing a connection never lowers it.
  ++connections_;
  loop_.Logf("master: connection %d from %s", connId, loop_.PeerName(connId).c_str());
}

void MasterServer::OnPacket(int connId, const uint8_t* payload, size_t len) {
  // The packet is logged before any reply is chosen, so Messages() shows it even in Silent and
  // Garbage modes.
  const Received& r = log_.Add(payload, len, connId, loop_.NowMs());
  loop_.Logf("master: got %s%s", r.text.c_str(), r.text == kMasterLoginText ? "" : " (not the login text)");
  Message reply;
  reply.type = 1;
  switch (mode_) {
    case MasterReply::Normal:
      reply.params = {{"LogicServerIp", logicIp_}, {"LogicServerPort", std::to_string(logicPort_)}};
      break;
    // PortZero and NoLogicIp still send a well-formed envelope, but with an unusable or missing
    // field; Garbage frames bytes that do not parse as an envelope; Silent sends nothing.
    case MasterReply::PortZero:
      reply.params = {{"LogicServerIp", logicIp_}, {"LogicServerPort", "0"}};
      break;
    case MasterReply::NoLogicIp:
      reply.params = {{"LogicServerPort", std::to_string(logicPort_)}};
      break;
    case MasterReply::Garbage:
      loop_.Send(connId, EncodeTextPacket("\x01\x7fgarbage{{\"::,,}}"));
      return;
    case MasterReply::Silent:
      return;
  }
  loop_.Send(connId, EncodeTextPacket(BuildEnvelope(reply)));
}

void MasterServer::OnBadLength(int connId, uint32_t length) {
  loop_.Logf("master: connection %d sent length word %u, closing", connId, length);
}

void MasterServer::OnClose(int connId) {
  loop_.Logf("master: connection %d closed", connId);
}

}  // namespace platsim
