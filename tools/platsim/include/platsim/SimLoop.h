// One thread that serves every listening port and connection of the
// simulator with poll(). Handlers run on that thread with the loop's mutex
// held; API calls from other threads take the same mutex, change state, queue
// bytes and wake the loop through its wake-up descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platsim {

// Protocol of one listening port. Every call comes from the loop thread with
// the loop's mutex held.
class IConnHandler {
 public:
  virtual ~IConnHandler() = default;
  virtual void OnAccept(int connId) = 0;
  // One whole packet: payload (type byte first) of length L.
  virtual void OnPacket(int connId, const uint8_t* payload, size_t len) = 0;
  // A length word above the limit arrived; the connection is closed next.
  virtual void OnBadLength(int connId, uint32_t length) = 0;
  virtual void OnClose(int connId) = 0;
};

class SimLoop {
 public:
  SimLoop();
  ~SimLoop();
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  // Before Start only. Port 0 picks a free port; returns the bound port or 0.
  uint16_t Listen(const std::string& address, uint16_t port, IConnHandler* handler, std::string* error);
  bool Start(std::string* error);
  // Joins the thread, stops listening and closes every connection (handlers
  // see OnClose); clients still in a listener's backlog are reset.
  void Stop();

  std::mutex& Mutex() { return mu_; }
  // Event lines on standard output; off by default so tests stay quiet.
  void SetVerbose(bool on) { verbose_ = on; }
  void Logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Milliseconds since construction.
  int64_t NowMs() const;

  // The calls below need the mutex held.
  bool IsOpen(int connId) const;
  void Send(int connId, const std::string& bytes);
  void Close(int connId);  // at once, dropping unsent bytes
  void CloseAfterFlush(int connId);
  void SetReadPaused(int connId, bool paused);
  // Reads on until the next media packet is half received, then closes.
  void CloseMidPacket(int connId);
  std::string PeerName(int connId) const;

  // Blocks (taking the mutex) until pred() holds or the time-out passes.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, pred);
  }
  // Wakes the loop so that newly queued bytes are written; mutex not needed.
  void Wake();

 private:
  struct Conn {
    int fd = -1;
    IConnHandler* handler = nullptr;
    std::string in;
    size_t inOff = 0;
    std::string out;
    bool readPaused = false;
    bool closeAfterFlush = false;
    bool closeMidPacket = false;
    std::string peer;
  };
  struct Listener {
    int fd = -1;
    IConnHandler* handler = nullptr;
  };

  void Run();
  void AcceptOn(const Listener& l);
  void ReadFrom(int connId);
  void WriteTo(int connId);
  void CutPackets(int connId);
  void Drop(int connId);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::vector<Listener> listeners_;
  std::map<int, Conn> conns_;
  int nextId_ = 1;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> verbose_{false};
};

}  // namespace platsim
