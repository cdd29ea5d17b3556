// Cuts the byte stream of one LocalSDK connection into whole messages.
//
// Works over a caller-owned buffer (the manager keeps its 64 channel buffers in
// one lazily touched block), so it holds no memory of its own and can be fed
// arbitrary byte spans by tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LocalSDKManage/LocalSdkWire.h"

class ILocalSdkMessageSink {
 public:
  virtual ~ILocalSdkMessageSink() = default;
  // msg points at header + payload (len = 20 + DataLen), valid only during the call.
  virtual void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) = 0;
  // The held bytes were discarded because a header was corrupt.
  virtual void OnCorrupt() {}
};

class CLocalSdkReassembler {
 public:
  // buffer must hold capacity bytes (LOCALSDK_BUF_LEN for every real connection).
  CLocalSdkReassembler(uint8_t* buffer, size_t capacity) : m_Buf(buffer), m_Capacity(capacity) {}

  // Appends data and delivers every complete message in order. A header with a
  // wrong flag or a length that cannot fit the buffer discards everything held;
  // bytes of the same span that did not fit yet are appended afterwards.
  void Feed(const uint8_t* data, size_t len, ILocalSdkMessageSink& sink);

  size_t Fill() const { return m_Fill; }
  void Clear() { m_Fill = 0; }

 private:
  void Drain(ILocalSdkMessageSink& sink);

  uint8_t* m_Buf;
  size_t m_Capacity;
  size_t m_Fill = 0;
};
