// The device's request catalogue: for every request id the answer id, the payload size
// the agent is expected to send and what the device answers with.
#pragma once

#include <cstdint>

namespace devsim {

enum class ReplyKind {
  kAck,       // answer id, result 0, no payload
  kFixed,     // answer with a zero-filled payload of rspLen bytes
  kSpecial,   // the device composes the answer itself (records, lists, state)
  kNoAnswer,  // the request expects nothing back
};

struct CatalogueEntry {
  uint16_t request;
  uint16_t response;
  int requestLen;  // -1: variable or generation-dependent
  int rspLen;      // for kFixed
  ReplyKind kind;
  const char* name;
};

/// Row for `id`, or null for ids outside the catalogue.
const CatalogueEntry* FindCatalogueEntry(uint16_t id);
/// Every row, ordered by request id.
const CatalogueEntry* CatalogueBegin();
const CatalogueEntry* CatalogueEnd();

}  // namespace devsim
