/*
 * Looks up which handler a received message id goes to in a fixed table, builds outgoing requests
 * and acknowledgements as one LocalSDK header plus payload, checks received data messages, and
 * reads or writes little-endian words of request records. Every function is stateless.
 * ParseDataMessage goes through RouteOf, so only ids routed to kData can parse.
 */
#include "PlayBackManage/PlayBackWire.h"

#include <cstring>

namespace playback {
namespace {

struct RouteRow {
  uint16_t id;
  Route route;
};

// Searched in order by RouteOf; an id with no row gets kIgnore, so a new handler needs a row here.
const RouteRow kRoutes[] = {
    {1023, Route::kOpenAnswer}, {1024, Route::kData},   {1025, Route::kData},   {2552, Route::kData},
    {1031, Route::kAnswer},     {1033, Route::kAnswer}, {1035, Route::kAnswer}, {1037, Route::kAnswer},
    {1039, Route::kAnswer},     {1232, Route::kAnswer}, {2551, Route::kAnswer},
};

}  // namespace

Route RouteOf(uint16_t msgId) {
  for (const RouteRow& row : kRoutes) {
    if (row.id == msgId) return row.route;
  }
  return Route::kIgnore;
}

bool CompletesAnyRequest(uint16_t responseId) {
  return responseId == 1035 || responseId == 1039 || responseId == 1232;
}

bool AnswersRequest(uint16_t responseId, uint16_t requestId) {
  // Example: close request 1032 is answered by 1033; 1035, 1039 and 1232 answer any request.
  return responseId == requestId + 1 || CompletesAnyRequest(responseId);
}

std::vector<uint8_t> BuildMessage(uint16_t msgId, uint32_t sequence, uint8_t channel, const uint8_t* payload,
                                  size_t len) {
  std::vector<uint8_t> msg(LOCALSDK_HEAD_LEN + len);
  LocalSdkEncodeHeader(LocalSdkRequestHeader(msgId, static_cast<uint32_t>(len), channel, sequence),
                       msg.data());
  // With a null payload or len 0, the payload area stays zero-filled.
  if (len > 0 && payload != nullptr) std::memcpy(msg.data() + LOCALSDK_HEAD_LEN, payload, len);
  return msg;
}

std::vector<uint8_t> BuildAck(uint32_t sequence, uint8_t channel, uint16_t dataId, bool endOfFile) {
  // Example: data id 1024 gets an acknowledgement with id 1025.
  LocalSdkHeader head = LocalSdkRequestHeader(static_cast<uint16_t>(dataId + 1), 0, channel, sequence);
  if (endOfFile) head.Stream = 1;
  std::vector<uint8_t> msg(LOCALSDK_HEAD_LEN);
  LocalSdkEncodeHeader(head, msg.data());
  return msg;
}

bool ParseDataMessage(const uint8_t* msg, size_t len, DataMessage* out) {
  if (msg == nullptr || out == nullptr || len < static_cast<size_t>(LOCALSDK_HEAD_LEN)) return false;
  const LocalSdkHeader head = LocalSdkDecodeHeader(msg);
  if (RouteOf(head.MsgId) != Route::kData) return false;
  // Cannot wrap, because len was already checked to be at least the header length; extra trailing
  // bytes are left out of the payload.
  if (head.DataLen > len - LOCALSDK_HEAD_LEN) return false;
  out->msgId = head.MsgId;
  out->channel = head.Channel;
  out->endMark = head.Stream;
  // Points into msg, so out is usable only while msg lives.
  out->payload = msg + LOCALSDK_HEAD_LEN;
  out->payloadLen = head.DataLen;
  return true;
}

int32_t GetWord(const uint8_t* record, int word) {
  // Example: bytes 01 00 00 00 at word 0 give 1; the caller keeps 4*word+4 within the record.
  const uint8_t* p = record + 4 * word;
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

void SetWord(uint8_t* record, int word, int32_t value) {
  uint8_t* p = record + 4 * word;
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace playback
