/*
 * Keeps every received text packet in arrival order and answers lookups by predicate. Add decodes
 * both the framing and the envelope in one pass, and OfType and OfSession build the predicates
 * that Find and Count take.
 */
#include "platsim/MessageLog.h"

#include "platsim/Wire.h"

namespace platsim {

Received& MessageLog::Add(const uint8_t* payload, size_t len, int connId, int64_t atMs) {
  Received r;
  r.connId = connId;
  r.atMs = atMs;
  r.framingOk = DecodeTextPayload(payload, len, &r.text, &r.error);
  ParsedEnvelope env = ParseEnvelope(r.text);
  r.msg = env.msg;
  r.jsonOk = env.valid;
  r.canonical = env.canonical;
  // A framing error wins; the envelope's error fills in only when framing reported none.
  if (r.error.empty()) r.error = env.error;
  items_.push_back(std::move(r));
  // Callers use the returned reference to fill in fields such as sxtId right after the call.
  return items_.back();
}

// nth is 1-based: with nth 2, the first match brings it to 1 and the second to 0 and is returned.
// An nth of 0 wraps the unsigned counter and in practice matches nothing.
const Received* MessageLog::Find(const ReceivedPredicate& pred, size_t nth) const {
  for (const Received& r : items_)
    if (pred(r) && --nth == 0) return &r;
  return nullptr;
}

size_t MessageLog::Count(const ReceivedPredicate& pred) const {
  size_t n = 0;
  for (const Received& r : items_) n += pred(r) ? 1 : 0;
  return n;
}

ReceivedPredicate OfType(int type) {
  return [type](const Received& r) { return r.msg.type == type; };
}

ReceivedPredicate OfSession(const std::string& sxtId, int type) {
  return [sxtId, type](const Received& r) { return r.sxtId == sxtId && r.msg.type == type; };
}

}  // namespace platsim
