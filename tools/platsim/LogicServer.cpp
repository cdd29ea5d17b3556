/*
 * Simulates the platform's logic server for tests. From SimLoop callbacks it records every packet,
 * answers heartbeats and logins as configured, and tracks the most recent accepted connection as
 * current_. Test code uses it to push camera lists, playback requests, or raw and malformed
 * packets to current_, to close the session, and to wait for matching messages. Public methods
 * take the loop's mutex before touching this state; the On callbacks and the WaitFor predicates
 * use the same members without taking it here.
 */
#include "platsim/LogicServer.h"

#include <ctime>

#include "platsim/Wire.h"

namespace platsim {

namespace {

std::string ClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

LogicServer::LogicServer(SimLoop& loop) : loop_(loop) {}

// A static wrapper that forwards to the free function.
std::string LogicServer::EncodeTextPacket(const std::string& text) {
  return platsim::EncodeTextPacket(text);
}

void LogicServer::SetLoginReply(LoginReply reply) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  loginReply_ = reply;
}

void LogicServer::SetRefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  refuse_ = refuse;
}

void LogicServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  silent_ = silent;
}

void LogicServer::SetEchoHeartbeat(bool echo) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  echoHeartbeat_ = echo;
}

void LogicServer::SetCameraListOnLogin(const std::vector<CameraEntry>& cameras) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  listOnLogin_ = cameras;
}

// Joins each field across the cameras with semicolons, so the four lists stay aligned by position;
// cameras with ids a and b give cameraIdList a;b. An empty vector gives four empty strings.
Message LogicServer::CameraListMessage(const std::vector<CameraEntry>& cameras) {
  std::string ids, indexes, ips, ports;
  for (size_t i = 0; i < cameras.size(); ++i) {
    const char* sep = i ? ";" : "";
    ids += sep + cameras[i].cameraId;
    indexes += sep + cameras[i].index;
    ips += sep + cameras[i].transIp;
    ports += sep + cameras[i].transPort;
  }
  Message m;
  m.type = 3;
  m.params = {
      {"cameraIdList", ids}, {"cameraIndexList", indexes}, {"transIpList", ips}, {"transPortList", ports}};
  return m;
}

// The caller must hold the loop mutex. Returns false when no connection is current or the current
// one has closed; Wake lets the loop thread pick up the queued bytes.
bool LogicServer::SendLocked(const std::string& bytes) {
  if (current_ == 0 || !loop_.IsOpen(current_)) return false;
  loop_.Send(current_, bytes);
  loop_.Wake();
  return true;
}

bool LogicServer::SendCameraList(const std::vector<CameraEntry>& cameras) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendMessageLocked(CameraListMessage(cameras));
}

// The lists are sent exactly as given, with no check that their entry counts match.
bool LogicServer::SendCameraLists(const std::string& ids, const std::string& indexes, const std::string& ips,
                                  const std::string& ports) {
  Message m;
  m.type = 3;
  m.params = {
      {"cameraIdList", ids}, {"cameraIndexList", indexes}, {"transIpList", ips}, {"transPortList", ports}};
  return SendMessage(m);
}

bool LogicServer::SendPlaybackRequest(const std::string& cameraId) {
  Message m;
  m.type = 16;
  m.params = {{"cameraId", cameraId}, {"msgType", "Playback"}};
  return SendMessage(m);
}

bool LogicServer::SendUserInfo(const std::string& userId, const std::string& nodeId) {
  Message m;
  m.type = 2;
  m.params = {{"userId", userId}, {"nodeId", nodeId}};
  return SendMessage(m);
}

bool LogicServer::SendMessage(const Message& msg) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendMessageLocked(msg);
}

bool LogicServer::SendText(const std::string& text) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendLocked(EncodeTextPacket(text));
}

bool LogicServer::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendLocked(bytes);
}

bool LogicServer::SendGarbage() {
  // The payload is framed as an ordinary text packet but is not valid JSON; the explicit length of
  // 24 fixes how many bytes are sent.
  return SendText(std::string("\x01\x7f\xff{\"msgType\"}garbage::,,}", 24));
}

// A length word one above kMaxPayload followed by a few bytes, which exercises the receiver's
// length limit.
bool LogicServer::SendOversizeLength() {
  std::string bytes;
  AppendLe32(bytes, kMaxPayload + 1);
  bytes += "0{}";
  return SendRaw(bytes);
}

bool LogicServer::SendMalformedJson() {
  // A complete packet whose JSON stops inside a string value.
  return SendText(
      "{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":3,\"params\":{\"cameraIdList\":\"c1;");
}

bool LogicServer::CloseSession() {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  if (current_ == 0 || !loop_.IsOpen(current_)) return false;
  loop_.Close(current_);
  loop_.Wake();
  return true;
}

bool LogicServer::Connected() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return current_ != 0 && loop_.IsOpen(current_);
}

size_t LogicServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return connections_;
}

std::vector<Received> LogicServer::Messages() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return log_.All();
}

// nth picks which match to return, counting in log order. out is copied inside the predicate,
// while the matched entry is still available.
bool LogicServer::WaitFor(const ReceivedPredicate& pred, std::chrono::milliseconds timeout, Received* out,
                          size_t nth) {
  return loop_.WaitFor(
      [&] {
        const Received* found = log_.Find(pred, nth);
        if (found && out) *out = *found;
        return found != nullptr;
      },
      timeout);
}

bool LogicServer::WaitForMessage(int type, std::chrono::milliseconds timeout, Received* out, size_t nth) {
  return WaitFor(OfType(type), timeout, out, nth);
}

bool LogicServer::WaitForLogin(std::chrono::milliseconds timeout, Received* out, size_t nth) {
  return WaitForMessage(1, timeout, out, nth);
}

bool LogicServer::WaitForPlaybackAnswer(const std::string& cameraId, std::chrono::milliseconds timeout,
                                        Received* out, size_t nth) {
  return WaitFor(
      [cameraId](const Received& r) {
        auto it = r.msg.params.find("cameraId");
        return r.msg.type == 16 && it != r.msg.params.end() && it->second == cameraId;
      },
      timeout, out, nth);
}

bool LogicServer::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  return loop_.WaitFor([&] { return connections_ >= n; }, timeout);
}

bool LogicServer::WaitForDisconnect(std::chrono::milliseconds timeout) {
  // Also true when no connection has ever been accepted.
  return loop_.WaitFor([&] { return current_ == 0 || !loop_.IsOpen(current_); }, timeout);
}

// Every accept is counted, refused or not. A new connection replaces current_, so an earlier
// connection stays open but no longer receives sends.
void LogicServer::OnAccept(int connId) {
  ++connections_;
  loop_.Logf("logic: connection %d from %s%s", connId, loop_.PeerName(connId).c_str(),
             refuse_ ? " (refused)" : "");
  if (refuse_) {
    loop_.Close(connId);
    return;
  }
  current_ = connId;
}

void LogicServer::OnPacket(int connId, const uint8_t* payload, size_t len) {
  // Every packet, including one that does not parse, is logged before silent_ is checked, so waits
  // still see it.
  const Received& r = log_.Add(payload, len, connId, loop_.NowMs());
  loop_.Logf("logic: got type %d %s%s%s", r.msg.type, r.text.c_str(), r.error.empty() ? "" : " -- ",
             r.error.c_str());
  if (silent_) return;
  Message reply;
  // Replies go to the connection that sent the packet, which is not necessarily current_.
  if (r.msg.type == 0 && echoHeartbeat_) {
    reply.type = 0;
    loop_.Send(connId, EncodeTextPacket(BuildEnvelope(reply)));
  } else if (r.msg.type == 1) {
    static const char* const kStatus[] = {"1", "-1", "-2"};
    if (loginReply_ == LoginReply::None) return;
    reply.type = 1;
    // kStatus is indexed by the enum's integer value, so every reply value other than None must
    // convert to 0, 1 or 2.
    reply.params["status"] = kStatus[int(loginReply_)];
    if (loginReply_ == LoginReply::Accept) {
      reply.params["Version"] = "1.0.0";
      reply.params["sysTime"] = ClockText();
      reply.params["updateUrl"] = "http://127.0.0.1/update";
      reply.params["uploadUrl"] = "http://127.0.0.1/upload";
    }
    loop_.Send(connId, EncodeTextPacket(BuildEnvelope(reply)));
    // The configured camera list follows the login reply, and only when the login was accepted.
    if (loginReply_ == LoginReply::Accept && !listOnLogin_.empty())
      loop_.Send(connId, EncodeTextPacket(BuildEnvelope(CameraListMessage(listOnLogin_))));
  }
}

void LogicServer::OnBadLength(int connId, uint32_t length) {
  // This handler only logs; it does not close the connection itself.
  loop_.Logf("logic: connection %d sent length word %u, closing", connId, length);
}

void LogicServer::OnClose(int connId) {
  loop_.Logf("logic: connection %d closed", connId);
  // current_ is cleared only when the current connection closes, so the close of an older
  // connection does not stop sends.
  if (connId == current_) current_ = 0;
}

}  // namespace platsim
