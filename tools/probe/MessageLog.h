// What the LocalSDK tap saw: every whole message on every socket, in order.
// The control check reads the answers from it (their ids and sizes, which the
// client keeps to itself); the capture writer, when set, gets each message as
// it passes.
//
// Threads: the tap runs on the client's threads; everything is under m_Lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LocalSDKManage/LocalSdkTap.h"

using ProbeClock = std::chrono::steady_clock;

struct SeenMessage {
  std::string socket;
  LocalSdkTapDirection direction = LocalSdkTapDirection::kSent;
  uint16_t id = 0;
  uint32_t dataLen = 0;
  int16_t result = 0;
  ProbeClock::time_point at;
};

class CMessageLog {
 public:
  // Every message, as it passes (the capture). Set before Install.
  using Observer =
      std::function<void(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len)>;
  void SetObserver(Observer observer) { m_Observer = std::move(observer); }

  // Makes this log the LocalSDK tap; Uninstall clears it.
  void Install();
  void Uninstall();

  // Also called directly for the messages of the probe's own playback connection.
  void Record(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len);

  // Position after the messages seen so far on the control socket.
  size_t ControlMark();
  // The first message received on the control socket at or after mark with
  // this id; false when none.
  bool FindReceived(size_t mark, uint16_t id, SeenMessage* out);
  // The first message received on the control socket at or after mark that
  // is not one the device sends on its own; false when none.
  bool FirstAnswerLike(size_t mark, SeenMessage* out);

 private:
  static void Tap(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len,
                  void* user);

  Observer m_Observer;
  std::mutex m_Lock;
  std::vector<SeenMessage> m_Control;  // received on the control socket
};
