// The JSON envelope of platform messages, read with a strict parser of its own
// so that whatever the agent writes is checked as real JSON, not only as the
// agent's own reader would see it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platsim {

using Params = std::map<std::string, std::string>;

struct Message {
  int type = -1;
  Params params;
};

constexpr long long kDefaultTimeSep = 123456;

// The compact form the agent expects: fixed key order, every value quoted,
// names and values written as they are (no escaping).
std::string BuildEnvelope(const Message& msg, long long timeSep = kDefaultTimeSep);

struct ParsedEnvelope {
  Message msg;
  bool valid = false;      // well-formed JSON object with a numeric msgType
  bool canonical = false;  // byte for byte what BuildEnvelope writes for it
  long long timeSep = 0;
  std::string error;  // first problem found, empty when valid and canonical
};

ParsedEnvelope ParseEnvelope(const std::string& text);

}  // namespace platsim
