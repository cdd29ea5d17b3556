// A scripted device playback socket "<dir>/.localsdkplayback" for the playback
// manager tests: logs every message it receives, answers requests by a
// per-id rule and lets the test push data on the current connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"

// One message as the fake device decoded it: the header and exactly DataLen payload bytes.
struct FakeMsg {
  LocalSdkHeader head;
  std::vector<uint8_t> payload;
};

// A single background thread accepts connections, reads and frames messages, and answers requests.
// Test threads read the log, set rules and send under m_Lock. m_SendLock keeps a send and a close
// of the connection from overlapping.
class FakePlaybackDevice {
 public:
  // How a request id is answered.
  struct Rule {
    // When false the request is only logged and never answered.
    bool answer = true;
    int16_t result = 0;
    // When positive, the answer is queued and sent by the loop once this many milliseconds have
    // passed.
    int delayMs = 0;  // answer later (from the device's thread)
  };

  // Removes any stale socket file before bind. On a bind or listen failure m_Listen becomes -1,
  // which ok() reports. The pipe lets other threads wake the loop out of poll, and the loop thread
  // starts last, once the descriptors exist.
  explicit FakePlaybackDevice(const std::string& dir) : m_Path(dir + "/.localsdkplayback") {
    m_Listen = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_Path.c_str(), sizeof(addr.sun_path) - 1);
    unlink(m_Path.c_str());
    if (bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_Listen, 4) != 0) {
      close(m_Listen);
      m_Listen = -1;
    }
    if (pipe(m_Wake) != 0) m_Wake[0] = m_Wake[1] = -1;
    m_Thread = std::thread([this] { Loop(); });
  }

  // The thread is joined before any descriptor is closed, so the loop never polls or reads a
  // closed descriptor.
  ~FakePlaybackDevice() {
    {
      std::lock_guard<std::mutex> g(m_Lock);
      m_Quit = true;
    }
    WakeLoop();
    m_Thread.join();
    if (m_Client >= 0) close(m_Client);
    if (m_Listen >= 0) close(m_Listen);
    close(m_Wake[0]);
    close(m_Wake[1]);
    unlink(m_Path.c_str());
  }

  bool ok() const { return m_Listen >= 0; }

  void SetRule(uint16_t requestId, Rule rule) {
    std::lock_guard<std::mutex> g(m_Lock);
    m_Rules[requestId] = rule;
  }

  std::vector<FakeMsg> Received() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Received;
  }
  std::vector<FakeMsg> ReceivedWithId(uint16_t id) {
    std::vector<FakeMsg> out;
    for (FakeMsg& m : Received()) {
      if (m.head.MsgId == id) out.push_back(m);
    }
    return out;
  }
  size_t CountId(uint16_t id) { return ReceivedWithId(id).size(); }
  // Waits until `count` messages with `id` have arrived in total.
  bool WaitForId(uint16_t id, size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(m_Lock);
    return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const FakeMsg& m : m_Received) n += m.head.MsgId == id ? 1 : 0;
      return n >= count;
    });
  }
  int Accepted() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Accepted;
  }

  // Sends a message on the current connection (data, end marks, answers).
  bool Send(uint16_t id, uint8_t channel, uint8_t stream, const std::vector<uint8_t>& payload,
            int16_t result = 0) {
    // Header plus payload in one buffer. The header comes from LocalSdkRequestHeader with the
    // payload length and channel, and then the stream and result are set.
    std::vector<uint8_t> msg(LOCALSDK_HEAD_LEN + payload.size());
    LocalSdkHeader head = LocalSdkRequestHeader(id, static_cast<uint32_t>(payload.size()), channel, 0);
    head.Stream = stream;
    head.Result = result;
    LocalSdkEncodeHeader(head, msg.data());
    std::copy(payload.begin(), payload.end(), msg.begin() + LOCALSDK_HEAD_LEN);
    return SendRaw(msg);
  }
  // m_SendLock is held for the whole send, so CloseClient cannot close the descriptor part way
  // through. m_Lock is held only to read m_Client. The loop covers partial sends, and MSG_NOSIGNAL
  // turns a closed peer into a failed send instead of SIGPIPE. Returns false with no connection or
  // on any failed send.
  bool SendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_SendLock);
    int fd;
    {
      std::lock_guard<std::mutex> l(m_Lock);
      fd = m_Client;
    }
    if (fd < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool Connected() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Client >= 0;
  }
  // Closes the current connection as a restarting device would.
  void DropConnection() {
    std::lock_guard<std::mutex> g(m_Lock);
    m_DropRequested = true;
    WakeLoop();
  }

 private:
  void WakeLoop() {
    char b = 1;
    // One byte in the pipe makes poll return; the loop drains it, so the write result is not
    // needed.
    ssize_t ignored = write(m_Wake[1], &b, 1);
    (void)ignored;
  }

  // Each pass checks for quit, handles a requested drop, and then polls the wake pipe, the
  // listener and the current client. A new connection replaces the old one and starts an empty
  // buffer. A read of 0 or an error closes the client. Delayed answers are run after every pass,
  // including timeouts.
  void Loop() {
    std::vector<uint8_t> rx;
    for (;;) {
      int client;
      bool drop;
      {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_Quit) return;
        drop = m_DropRequested;
        m_DropRequested = false;
      }
      if (drop) {
        CloseClient(-1);
        rx.clear();
      }
      {
        std::lock_guard<std::mutex> g(m_Lock);
        client = m_Client;
      }
      pollfd fds[3] = {{m_Wake[0], POLLIN, 0}, {m_Listen, POLLIN, 0}, {client, POLLIN, 0}};
      // The client slot is left out when there is no connection. The 100 ms timeout lets delayed
      // answers go out even with no traffic.
      const int n = poll(fds, client >= 0 ? 3 : 2, 100);
      if (n <= 0) {
        RunDue();
        continue;
      }
      if (fds[0].revents & POLLIN) {
        char drain[16];
        ssize_t ignored = read(m_Wake[0], drain, sizeof(drain));
        (void)ignored;
      }
      if (fds[1].revents & POLLIN) {
        const int fd = accept(m_Listen, nullptr, nullptr);
        if (fd >= 0) {
          CloseClient(-1);
          std::lock_guard<std::mutex> g(m_Lock);
          m_Client = fd;
          ++m_Accepted;
          rx.clear();
          // Skips reading: `client` still holds the descriptor that was just closed.
          continue;
        }
      }
      // POLLHUP also leads to a read, which returns 0 and closes the connection.
      if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
        uint8_t buf[65536];
        const ssize_t r = read(client, buf, sizeof(buf));
        if (r <= 0) {
          // Closes only if this descriptor is still the current one, so a connection accepted
          // meanwhile is kept.
          CloseClient(client);
          rx.clear();
          continue;
        }
        rx.insert(rx.end(), buf, buf + r);
        Consume(&rx);
      }
      RunDue();
    }
  }

  // Closes the current connection (only if it is `which`, unless -1), never
  // while a test thread is sending on it.
  void CloseClient(int which) {
    // m_SendLock is taken before m_Lock, the same order SendRaw uses, so the two cannot deadlock.
    std::lock_guard<std::mutex> s(m_SendLock);
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Client >= 0 && (which < 0 || which == m_Client)) {
      close(m_Client);
      m_Client = -1;
    }
  }

  // Takes whole messages off the front of the buffer and leaves a partial one for the next read.
  // Each message is logged and waiters are notified. A request id with answer set then gets id + 1
  // on the request's channel, with stream 0, an empty payload and the rule's result, so 1022 is
  // answered with 1023.
  void Consume(std::vector<uint8_t>* rx) {
    while (rx->size() >= static_cast<size_t>(LOCALSDK_HEAD_LEN)) {
      const LocalSdkHeader head = LocalSdkDecodeHeader(rx->data());
      const size_t total = LOCALSDK_HEAD_LEN + head.DataLen;
      if (rx->size() < total) return;
      FakeMsg m{head, std::vector<uint8_t>(rx->begin() + LOCALSDK_HEAD_LEN, rx->begin() + total)};
      rx->erase(rx->begin(), rx->begin() + total);
      // An id without a rule gets the Rule defaults: answered at once with result 0.
      Rule rule;
      bool isRequest = false;
      {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Received.push_back(m);
        auto it = m_Rules.find(head.MsgId);
        isRequest = IsRequest(head.MsgId);
        if (it != m_Rules.end()) rule = it->second;
      }
      m_Cond.notify_all();
      if (!isRequest || !rule.answer) continue;
      const uint16_t answerId = static_cast<uint16_t>(head.MsgId + 1);
      if (rule.delayMs > 0) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Due.push_back(Due{std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.delayMs),
                            answerId, head.Channel, rule.result});
      } else {
        Send(answerId, head.Channel, 0, {}, rule.result);
      }
    }
  }

  // Due answers are collected under m_Lock but sent after releasing it. Send takes m_SendLock and
  // then m_Lock, so holding m_Lock here would block on itself and break the lock order.
  void RunDue() {
    std::vector<Due> ready;
    {
      std::lock_guard<std::mutex> g(m_Lock);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = m_Due.begin(); it != m_Due.end();) {
        if (it->when <= now) {
          ready.push_back(*it);
          it = m_Due.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Due& d : ready) {
      Send(d.id, d.channel, 0, {}, d.result);
      std::lock_guard<std::mutex> g(m_Lock);
      ++m_LateSent;
      m_Cond.notify_all();
    }
  }

 public:
  // Counts delayed answers as they go out, including ones whose send failed because no client was
  // connected.
  bool WaitForLateAnswers(int count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(m_Lock);
    return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_LateSent >= count; });
  }

 private:
  // Only these five ids are answered; every other id is logged and left unanswered.
  static bool IsRequest(uint16_t id) {
    return id == 1022 || id == 1030 || id == 1032 || id == 1036 || id == 2550;
  }

  // A delayed answer waiting for its time: its id, channel and result.
  struct Due {
    std::chrono::steady_clock::time_point when;
    uint16_t id;
    uint8_t channel;
    int16_t result;
  };

  const std::string m_Path;
  int m_Listen = -1;
  int m_Wake[2] = {-1, -1};
  std::thread m_Thread;

  std::mutex m_Lock;
  std::condition_variable m_Cond;
  bool m_Quit = false;
  bool m_DropRequested = false;
  int m_Client = -1;
  // Number of connections accepted so far, including replacements.
  int m_Accepted = 0;
  int m_LateSent = 0;
  std::map<uint16_t, Rule> m_Rules;
  std::vector<FakeMsg> m_Received;
  std::vector<Due> m_Due;
  std::mutex m_SendLock;  // taken before m_Lock
};
