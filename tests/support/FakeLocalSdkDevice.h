// A scriptable stand-in for the device application on one Unix socket, for tests
// that need exact control over the bytes (split messages, several in one write,
// corrupt headers). One thread accepts connections and hands every whole request
// to the handler; Send writes raw bytes on the latest connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"

class FakeLocalSdkDevice {
 public:
  struct Received {
    LocalSdkHeader head;
    std::vector<uint8_t> payload;
  };
  using Handler = std::function<void(FakeLocalSdkDevice& device, const Received& request)>;

  // Listens at path at once; handler may be empty (requests are only logged).
  FakeLocalSdkDevice(const std::string& path, Handler handler = {});
  ~FakeLocalSdkDevice();
  FakeLocalSdkDevice(const FakeLocalSdkDevice&) = delete;
  FakeLocalSdkDevice& operator=(const FakeLocalSdkDevice&) = delete;

  bool listening() const { return m_Listen >= 0; }
  void Send(const std::vector<uint8_t>& bytes);
  void CloseConnection();  // drops the current connection; the listener stays

  std::vector<Received> Requests() const;
  size_t Count(uint16_t id) const;
  size_t Accepted() const { return m_Accepted; }
  bool WaitFor(uint16_t id, size_t count, std::chrono::milliseconds timeout) const;
  bool WaitAccepted(size_t count, std::chrono::milliseconds timeout) const;

  // A whole message: header (Sequence 0) and payload.
  static std::vector<uint8_t> Message(uint16_t id, int16_t result = 0,
                                      const std::vector<uint8_t>& payload = {}, uint8_t channel = 0,
                                      uint8_t stream = 0);

 private:
  void Run();

  std::string m_Path;
  Handler m_Handler;
  int m_Listen = -1;
  int m_Wake[2] = {-1, -1};
  std::atomic<bool> m_Stop{false};
  mutable std::mutex m_Mutex;
  mutable std::condition_variable m_Changed;
  int m_Conn = -1;
  std::vector<Received> m_Requests;
  std::atomic<size_t> m_Accepted{0};
  std::thread m_Thread;
};
