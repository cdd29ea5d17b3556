// Text messages a server received, kept in arrival order for assertions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platsim/Envelope.h"

namespace platsim {

struct Received {
  int connId = 0;
  std::string sxtId;       // transfer servers: the session's registered id
  int64_t atMs = 0;        // milliseconds since the simulator started
  std::string text;        // JSON text without type byte and terminator
  Message msg;             // type -1 when the text was not readable
  bool framingOk = false;  // '0' type byte and final 0x00 present
  bool jsonOk = false;     // strict JSON with a numeric msgType
  bool canonical = false;  // exactly the compact envelope form
  std::string error;
};

using ReceivedPredicate = std::function<bool(const Received&)>;

// Not thread-safe: the owning server guards it with the loop's mutex.
class MessageLog {
 public:
  Received& Add(const uint8_t* payload, size_t len, int connId, int64_t atMs);
  const std::vector<Received>& All() const { return items_; }
  // The nth (1-based) message that matches, or null.
  const Received* Find(const ReceivedPredicate& pred, size_t nth = 1) const;
  size_t Count(const ReceivedPredicate& pred) const;

 private:
  std::vector<Received> items_;
};

ReceivedPredicate OfType(int type);
ReceivedPredicate OfSession(const std::string& sxtId, int type);

}  // namespace platsim
