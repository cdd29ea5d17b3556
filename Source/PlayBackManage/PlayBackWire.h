// Messages of the recorded playback connection: which handler a received id
// goes to, how requests and acknowledgements are built, and the few words of
// the request records the manager reads or writes. Pure functions over byte
// spans; the header itself is the LocalSDK header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"

namespace playback {

// Requests sent by the agent.
constexpr uint16_t kOpenByName = 1022;
constexpr uint16_t kPlayByName = 1030;
constexpr uint16_t kClose = 1032;
constexpr uint16_t kSeek = 1036;
constexpr uint16_t kDownloadByTime = 2550;

// File-information record (open, play, seek) and file-search query (download).
constexpr size_t kRequestLen = 200;
constexpr size_t kQueryLen = 72;

// Result codes of the playback operations besides the LocalSDK ones.
constexpr int kErrUnknownHandle = -1006;
constexpr int kErrNoRequest = -1010;

// What the receive thread does with a message.
enum class Route {
  kData,        // file data for the worker named by Channel (1024, 1025, 2552)
  kOpenAnswer,  // answer to an open by name (1023): traced, then like kAnswer
  kAnswer,      // completes the pending request (1031, 1033, 1035, 1037, 1039, 1232, 2551)
  kIgnore,      // no handler
};

Route RouteOf(uint16_t msgId);

// True when a response with this id may complete the pending request `requestId`:
// its own answer (request id + 1), or one of the ids whose meaning is the
// device's and that complete whatever is pending.
bool AnswersRequest(uint16_t responseId, uint16_t requestId);
// The answers without a request of this agent: they complete any pending wait.
bool CompletesAnyRequest(uint16_t responseId);

// Header + payload as one contiguous message (payload may be null with len 0).
std::vector<uint8_t> BuildMessage(uint16_t msgId, uint32_t sequence, uint8_t channel, const uint8_t* payload,
                                  size_t len);

// Acknowledgement of a data message: id = data id + 1, same Channel, no payload;
// Stream byte 1 when the data message carried a non-zero end mark.
std::vector<uint8_t> BuildAck(uint32_t sequence, uint8_t channel, uint16_t dataId, bool endOfFile);

// A received data message (header + payload; the reassembler guarantees that
// len == 20 + DataLen, checked again here).
struct DataMessage {
  uint16_t msgId = 0;
  uint8_t channel = 0;  // worker index
  uint8_t endMark = 0;  // Stream byte: 1 = end of file
  const uint8_t* payload = nullptr;
  size_t payloadLen = 0;
};
bool ParseDataMessage(const uint8_t* msg, size_t len, DataMessage* out);

// Little-endian 32-bit words of the request records (word 0 = worker index,
// word 1 = file reference).
int32_t GetWord(const uint8_t* record, int word);
void SetWord(uint8_t* record, int word, int32_t value);

}  // namespace playback
