// A millisecond tick that tests move by hand, installed in CTime for the
// lifetime of the object.
#pragma once

#include <atomic>
#include <cstdint>

#include "Infra/Time.h"

class FakeTick {
 public:
  explicit FakeTick(uint64_t start) {
    Value() = start;
    CTime::setTickSource(&FakeTick::Read);
  }
  ~FakeTick() { CTime::setTickSource(nullptr); }
  void Set(uint64_t value) { Value() = value; }
  uint64_t Get() const { return Value(); }

 private:
  static std::atomic<uint64_t>& Value() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  static uint64_t Read() { return Value(); }
};
