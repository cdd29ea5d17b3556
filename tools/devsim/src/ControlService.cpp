// Answers on the control socket: one answer (request id + 1) per request, composed from
// the catalogue or from the device's state, then bent by the fault switches.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Catalogue.h"
#include "DeviceRecords.h"
#include "DeviceSimImpl.h"
#include "TimeMath.h"

namespace devsim {
namespace {

// Result code Compose puts in the answer header when it refuses a request. The error-result fault
// uses the separately set errorResult instead.
constexpr int16_t kDeviceError = -1;
// A start request is answered through Compose and then streams data. The acknowledgement id below
// is handed straight to PreRecordAck, without composing or delivering an answer here.
constexpr uint16_t kPreRecordStart = 2507;
constexpr uint16_t kPreRecordAck = 2510;
// Whole file records that fit in one payload. SearchFiles stops at this count, so the kMaxPayload
// cut in Deliver never splits a record.
constexpr size_t kMaxRecordsPerAnswer = kMaxPayload / kFileRecordLen;

std::vector<uint8_t> Zeros(size_t n) {
  return std::vector<uint8_t>(n, 0);
}

// Sizes of the records that differ between the two protocol generations.
struct GenerationRecord {
  uint16_t request;
  size_t gen1;
  size_t gen2;
};
// Compose answers each listed request with that many zero bytes. The size is chosen by the device
// generation, and the kOtherGeneration fault swaps it. For example, motion (1058) on a
// generation-2 device answers 2016 bytes, or 1688 with the fault.
const GenerationRecord kGenerationRecords[] = {
    {1058, 1688, 2016},        // motion
    {1164, 1560, 1888},        // video blind
    {1168, 1556, 1884},        // video loss
    {1180, 1560, 1888},        // alarm input
    {1188, 1556, 1884},        // network alarm
    {1060, 276, 64 * 8 + 68},  // work state: 64 entries and the channel-set tail
    {1184, 256, 512},          // alarm outputs: 32 or 64 entries of 8 bytes
    {2722, 1824, 1824},        // video analysis: always the first-generation record
};

}  // namespace

// Every control message is logged first, then answered through Compose and Deliver. The pre-record
// acknowledgement skips both.
void DeviceSim::Impl::HandleControl(Conn& c, const MsgHeader& h, const std::vector<uint8_t>& payload) {
  LogRequest(c, h, payload);
  if (h.id == kPreRecordAck) {
    PreRecordAck(c, h);
    return;
  }
  Answer a = Compose(h, payload);
  // Only a start that Compose accepted chains the stream. A refused one (negative channel) gets a
  // plain error answer.
  if (h.id == kPreRecordStart && a.header.result == 0) {
    // The data follows the answer on the same connection (unless a fault drops it).
    const uint64_t connId = c.id;
    const int channel = PreRecordChannel(payload);
    a.after = [this, connId, channel] {
      Conn* cc = FindConn(connId);
      if (cc) StartPreRecord(*cc, channel);
    };
  }
  Deliver(c, h, std::move(a));
}

// Concatenates the records of recordings on the query's channel whose span overlaps the query's
// from..to range. A query shorter than kSearchQueryLen yields an empty payload. The overlap test
// is strict: a recording ending exactly at `from` or starting exactly at `to` is left out. Each
// record's ref is the 1-based position in recordingList, and at most `capacity` records are
// returned.
std::vector<uint8_t> DeviceSim::Impl::SearchFiles(const std::vector<uint8_t>& query, size_t capacity) {
  std::vector<uint8_t> out;
  if (query.size() < kSearchQueryLen) return out;
  // Query layout as read here: channel word at byte 0, from-time block at byte 8, to-time block at
  // byte 40.
  const int channel = static_cast<int>(GetU32(query.data()));
  const int64_t from = ToSeconds(GetTimeBlock(&query[8]));
  const int64_t to = ToSeconds(GetTimeBlock(&query[40]));
  size_t count = 0;
  for (size_t i = 0; i < recordingList.size() && count < capacity; ++i) {
    const Recording& r = recordingList[i];
    if (r.channel != channel || ToSeconds(r.end) <= from || ToSeconds(r.start) >= to) continue;
    const std::vector<uint8_t> rec = BuildFileRecord(r, static_cast<uint32_t>(i + 1));
    out.insert(out.end(), rec.begin(), rec.end());
    ++count;
  }
  return out;
}

// Builds the answer without changing device state. Changes go into a.effect, and follow-up work
// goes into a.after, both run by Deliver or RunScheduled. Lookup order: generation-sized records
// first, then the ids switched on below, then the catalogue.
Answer DeviceSim::Impl::Compose(const MsgHeader& h, const std::vector<uint8_t>& payload) {
  Answer a;
  a.header.id = static_cast<uint16_t>(h.id + 1);
  a.header.channel = h.channel;
  a.header.stream = h.stream;
  // Any generation of 2 or more is treated as generation 2.
  const int gen = identity.generation >= 2 ? 2 : 1;
  const int ch = h.channel;
  // Only the upper bound of the header channel is checked here.
  const bool chanOk = ch < kMaxChannels;

  auto other = faults.find(h.id);
  // The fault rule is only read here to pick sizes. Deliver looks it up again and counts it down.
  const bool otherGeneration = other != faults.end() && other->second.fault == Fault::kOtherGeneration;
  for (const GenerationRecord& g : kGenerationRecords) {
    if (g.request == h.id) {
      // Takes the generation-2 size when exactly one of "generation 2" and "fault set" holds.
      a.payload = Zeros((gen == 2) != otherGeneration ? g.gen2 : g.gen1);
      return a;
    }
  }
  // With the fault, channel information comes in the other generation's layout: 65 bytes become
  // 33, or 33 become 65.
  if (h.id == 2564 && otherGeneration) {
    a.payload = BuildChannelInfo(gen == 2 ? 1 : 2, identity.channelCount, channelKinds);
    return a;
  }

  switch (h.id) {
    case 1001:
      a.payload = BuildDeviceInfo(identity);
      return a;
    case 1200:
      a.payload = BuildNetworkSettings(identity);
      return a;
    case 2690: {
      // The user name is read up to its first zero byte within the first 32 bytes, or within the
      // whole payload if shorter.
      const size_t n = std::min<size_t>(payload.size(), 32);
      const std::string user(reinterpret_cast<const char*>(payload.data()),
                             strnlen(reinterpret_cast<const char*>(payload.data()), n));
      if (user != "admin") {
        a.header.result = kDeviceError;
        return a;
      }
      // Fixed 32-byte field. At most 31 password bytes are copied, so the last byte stays zero and
      // a longer password is cut.
      a.payload = Zeros(32);
      std::memcpy(a.payload.data(), identity.adminPassword.data(),
                  std::min<size_t>(31, identity.adminPassword.size()));
      return a;
    }
    case 1054:
      if (!chanOk) {
        a.header.result = kDeviceError;
        return a;
      }
      a.payload = encoders[static_cast<size_t>(ch)];
      return a;
    case 1056:
      // A set must carry exactly one encoder record. It is stored only when the effect runs, which
      // is at delivery time.
      if (!chanOk || payload.size() != kEncoderLen) {
        a.header.result = kDeviceError;
        return a;
      }
      a.effect = [this, ch, payload] { encoders[static_cast<size_t>(ch)] = payload; };
      return a;
    case 1010:
    case 1012: {
      // Live start and stop are checked against the configured channel count, not just the array
      // size.
      if (ch >= std::min(identity.channelCount, static_cast<int>(kMaxChannels)) || h.stream >= kStreams) {
        a.header.result = kDeviceError;
        return a;
      }
      const int stream = h.stream;
      if (h.id == 1010)
        a.effect = [this, ch, stream] { StartLive(ch, stream); };
      else
        a.effect = [this, ch, stream] { StopLive(ch, stream); };
      return a;
    }
    case 1597: {
      // The record names the stream; the header channel is only the caller's.
      int kch = ch, kstream = h.stream;
      if (payload.size() >= 8) {
        kch = static_cast<int>(GetU32(payload.data()));
        kstream = static_cast<int>(GetU32(payload.data() + 4));
      }
      a.effect = [this, kch, kstream] { ForceKey(kch, kstream); };
      return a;
    }
    case 2564:
      a.payload = BuildChannelInfo(gen, identity.channelCount, channelKinds);
      return a;
    case 1066:
      a.payload = BuildDigitalChannelState(chanOk ? digitalState[static_cast<size_t>(ch)] : 0);
      return a;
    case 1154: {
      // The snapshot is written as the effect, so the file exists before the answer's bytes are
      // queued.
      const std::string path = opts.dir + "/tmp.jpg";
      a.effect = [path] {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return;
        const std::vector<uint8_t>& jpeg = SnapshotJpeg();
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
      };
      return a;
    }
    case 1020:
      a.payload = SearchFiles(payload, kMaxRecordsPerAnswer);
      return a;
    case 2568: {
      // A non-zero word at byte 80 can only lower the cap. For example, asking for 5 returns at
      // most 5 records, while 0 or a short query keeps kMaxRecordsPerAnswer.
      size_t capacity = kMaxRecordsPerAnswer;
      if (payload.size() >= 84) {
        const uint32_t asked = GetU32(&payload[80]);
        if (asked > 0) capacity = std::min<size_t>(capacity, asked);
      }
      a.payload = SearchFiles(payload, capacity);
      return a;
    }
    case kPreRecordStart:
      if (PreRecordChannel(payload) < 0) a.header.result = kDeviceError;
      return a;
    case 2678:
      a.payload = Zeros(796);  // the agent keeps its own 8-byte prefix
      return a;
    case 2624:
      a.payload = Zeros(4 * 4);
      return a;
    case 2608:
      a.payload = Zeros(2 * 140);
      return a;
    case 1208: {
      char name[32] = {0};
      // The name uses the 1-based channel, so channel 0 gives "CAM01". It is sent as a 32-byte
      // zero-padded field.
      std::snprintf(name, sizeof name, "CAM%02d", ch + 1);
      a.payload.assign(name, name + sizeof name);
      return a;
    }
    case 1082:
    case 1086: {
      // The first payload byte asks for a count, capped at 8. A request of 3 answers 03 'a' 'b'
      // 'c'; an empty payload answers the single byte 00.
      const size_t n = payload.empty() ? 0 : std::min<size_t>(payload[0], 8);
      a.payload.push_back(static_cast<uint8_t>(n));
      for (size_t i = 0; i < n; ++i) a.payload.push_back(static_cast<uint8_t>('a' + i));
      return a;
    }
    default:
      break;
  }

  const CatalogueEntry* e = FindCatalogueEntry(h.id);
  // kNoAnswer suppresses sending, kFixed gives rspLen zero bytes, and other kinds keep an empty
  // payload. A non-zero response id replaces the default id plus one.
  if (!e) return a;  // outside the catalogue: a bare acknowledgement
  if (e->kind == ReplyKind::kNoAnswer) a.send = false;
  if (e->kind == ReplyKind::kFixed) a.payload = Zeros(static_cast<size_t>(e->rspLen));
  a.header.id = e->response ? e->response : a.header.id;
  return a;
}

// Applies the request's fault rule, encodes the answer, and either sends it now or queues it when
// a delay applies.
void DeviceSim::Impl::Deliver(Conn& c, const MsgHeader& request, Answer a) {
  if (!a.send) return;
  Fault fault = Fault::kNone;
  auto it = faults.find(request.id);
  if (it != faults.end()) {
    fault = it->second.fault;
    // A positive count drops the rule after that many uses. A negative count never reaches zero,
    // so that rule stays until cleared.
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
  }
  // Dropping the answer also drops its effect and after-step, so the request changes nothing.
  if (fault == Fault::kNoAnswer) return;
  if (fault == Fault::kErrorResult) {
    // The effect and after-step are cleared so an error answer leaves device state untouched.
    a.header.result = errorResult;
    a.payload.clear();
    a.effect = nullptr;
    a.after = nullptr;
  }
  if (fault == Fault::kExtraByte) a.payload.push_back(0);
  // The answer echoes the request's sequence number.
  a.header.sequence = request.sequence;
  // The cut comes after the extra-byte fault, so that byte is lost if the payload was already at
  // the limit.
  if (a.payload.size() > kMaxPayload) a.payload.resize(kMaxPayload);
  std::vector<uint8_t> bytes = EncodeMessage(a.header, a.payload.data(), a.payload.size());
  if (fault == Fault::kCorruptHeader) bytes[0] = 0x7F;
  if (fault == Fault::kGarbage) {
    // 64 random bytes are prepended to the real answer, with the first forced to 0x5A.
    std::vector<uint8_t> junk(64);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng() & 0xFF);
    junk[0] = 0x5A;
    bytes.insert(bytes.begin(), junk.begin(), junk.end());
  }
  // Delays add up: the global answer delay plus slowDelay when the slow fault applies.
  const std::chrono::milliseconds delay =
      answerDelay + (fault == Fault::kSlow ? slowDelay : std::chrono::milliseconds(0));
  if (delay.count() > 0) {
    // Effect and after-step travel with the bytes, so RunScheduled runs them at send time, and
    // only if the connection is still open.
    scheduled.push_back(
        Scheduled{Clock::now() + delay, c.id, std::move(bytes), std::move(a.effect), std::move(a.after)});
    return;
  }
  // The effect runs before the answer is queued, and the after-step runs after it. This is why
  // pre-record data always follows its answer on the connection.
  if (a.effect) a.effect();
  Send(c, bytes);
  if (a.after) a.after();
}

}  // namespace devsim
