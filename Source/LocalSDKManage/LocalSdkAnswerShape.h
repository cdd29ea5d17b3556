// How an awaited answer fills the waiting caller's record: chosen by the
// answer's id and the handler group it belongs to, with every write bounded by
// the record the caller handed in. No sockets, no locks, no manager state:
// the manager calls it with the response slot held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LocalSDKManage/LocalSdkDispatch.h"
#include "LocalSDKManage/LocalSdkOps.h"
#include "LocalSDKManage/LocalSdkWire.h"

struct LocalSdkAnswerTarget {
  void* rec = nullptr;    // the caller's record; null when the request takes none
  size_t cap = 0;         // bytes at rec
  bool callerV2 = false;  // the caller uses the second-generation layout
  bool deviceV2 = false;  // the device speaks the second generation
};

struct LocalSdkAnswerOutcome {
  // The header's result, a size-mismatch code, -1004 for a record too small
  // for the answer, or (serial reads) the number of bytes copied.
  int result = 0;
  bool ready = false;      // the answer also tells that the device application is up
  bool undefined = false;  // an answer this client does not understand
};

LocalSdkAnswerOutcome LocalSdkShapeAnswer(LocalSdkHandler handler, const LocalSdkHeader& head,
                                          const uint8_t* payload, const LocalSdkAnswerTarget& target);

// Bytes of the record a catalogue operation's caller hands in, by the shape
// its answer fills: the answer's size for plain copies, the descriptor for
// list-shaped and second-generation answers.
size_t LocalSdkCallerRecordLen(const SdkOp& op, bool callerV2);

// The answer payload sizes the client accepts for a catalogue row from a
// device of one generation: what a conformance check holds a device's answer
// against. Acknowledgements carry no record, so any size passes for them.
struct LocalSdkAnswerSize {
  enum Kind {
    kAny,       // the payload is not looked at (acknowledgements, the camera name)
    kExact,     // bytes, or alt when alt is not 0
    kMultiple,  // whole records of unit bytes (lists)
    kTail,      // whole records of unit bytes and then bytes more, or alt
  };
  Kind kind = kAny;
  size_t bytes = 0;
  size_t unit = 0;
  size_t alt = 0;
  bool Accepts(size_t len) const;
};

LocalSdkAnswerSize LocalSdkExpectedAnswerSize(const SdkOp& op, bool deviceV2);
