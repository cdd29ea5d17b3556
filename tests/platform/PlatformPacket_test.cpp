/*
 * Tests the binary framing: text packets, the media headers from the shared golden table, and
 * CutPackets, which splits a received byte stream into payloads. Every packet is a little-endian
 * length word followed by a payload whose first byte gives its type. Encoders write into a
 * caller's buffer and return the bytes written, or 0. DecodeMediaPayload checks a payload and
 * returns its media as pointer and length. CutPackets hands each whole payload to a callback and
 * reports how much it consumed, whether a length was too large and whether the callback stopped
 * it.
 */
#include "platform/PlatformPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformMediaCases.h"

namespace {

using namespace platform_test;

// ---- Text packet ------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;
  const char* wire;
};

TEST(PlatformPacket, TextPacketIsLengthTypeTextAndNul) {
  // A text packet is a little-endian length word L = n + 2, the type byte '0' (0x30), the n text
  // bytes and a NUL, n + 6 bytes in all. For "{}" that is L = 4 and 8 bytes.
  const TextCase cases[] = {
      {"Empty", "", "02000000 30 00"},
      {"Braces", "{}", "04000000 30 7B7D 00"},
      {"Json", "{\"a\":\"1\"}", "0B000000 30 7B2261223A2231227D 00"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is prefilled with 0xEE and then cut to the returned size. Bytes past the packet
    // do not matter, but any byte inside it left unwritten would show in the comparison.
    std::vector<uint8_t> out(64, 0xEE);
    const size_t n = pp::EncodeTextPacket(out.data(), out.size(), c.text.data(), c.text.size());
    ASSERT_EQ(c.text.size() + 6, n);
    out.resize(n);
    EXPECT_EQ(Hex(c.wire), out);
  }
}

TEST(PlatformPacket, TextPacketRefusesWhatDoesNotFit) {
  std::vector<uint8_t> out(16);
  const std::string ten(10, 'x');
  // Ten text bytes need exactly 16; with one byte less, the encoder writes nothing and returns 0.
  EXPECT_EQ(16u, pp::EncodeTextPacket(out.data(), 16, ten.data(), ten.size()));
  EXPECT_EQ(0u, pp::EncodeTextPacket(out.data(), 15, ten.data(), ten.size()));
  // L = n + 2 may not exceed the largest payload the peer can receive.
  std::vector<uint8_t> big(pp::kRecvBufSize + 8);
  const std::string most(pp::kMaxPayload - 2, 'y');
  // n = kMaxPayload - 2 gives L = kMaxPayload, and the n + 6 bytes written equal kRecvBufSize. So
  // a full receive buffer holds the length word plus the largest payload.
  EXPECT_EQ(pp::kRecvBufSize, pp::EncodeTextPacket(big.data(), big.size(), most.data(), most.size()));
  EXPECT_EQ(pp::kMaxPayload, pp::ReadLe32(big.data()));
  const std::string tooMuch(pp::kMaxPayload - 1, 'y');
  EXPECT_EQ(0u, pp::EncodeTextPacket(big.data(), big.size(), tooMuch.data(), tooMuch.size()));
}

// ---- Media packets: one table for encode and decode ------------------------

std::vector<uint8_t> EncodeHeader(const MediaCase& c) {
  // Prefilling with 0xEE makes any header byte the encoder skips differ from the golden bytes. The
  // kind picks both the buffer size and the encoder.
  std::vector<uint8_t> out(c.kind == pp::kKindAudio ? pp::kAudioHeaderSize : pp::kVideoHeaderSize, 0xEE);
  if (c.kind == pp::kKindLive) pp::EncodeLiveVideoHeader(out.data(), c.video);
  if (c.kind == pp::kKindRecorded) pp::EncodeRecordedVideoHeader(out.data(), c.video, c.time);
  if (c.kind == pp::kKindAudio) pp::EncodeAudioHeader(out.data(), c.audio);
  return out;
}

void ExpectVideo(const pp::VideoHeader& want, const pp::VideoHeader& got) {
  EXPECT_EQ(want.timestamp, got.timestamp);
  EXPECT_EQ(want.mediaLen, got.mediaLen);
  EXPECT_EQ(want.frameNo, got.frameNo);
  EXPECT_EQ(want.keyFrame, got.keyFrame);
  EXPECT_EQ(want.width, got.width);
  EXPECT_EQ(want.height, got.height);
  EXPECT_EQ(want.frameRate, got.frameRate);
}

TEST(PlatformPacket, MediaHeadersEncodeToGoldenBytes) {
  for (const MediaCase& c : MediaCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.header), EncodeHeader(c));
  }
}

TEST(PlatformPacket, MediaHeadersDecodeToTheFieldsTheWireKeeps) {
  for (const MediaCase& c : MediaCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet = Hex(c.header);
    // The appended media length comes from the fields as the wire keeps them, since a length cut
    // to its bits (0x2000005 to 5) is what the header carries.
    const size_t m = c.kind == pp::kKindAudio ? c.audioOnWire.mediaLen : c.videoOnWire.mediaLen;
    const std::vector<uint8_t> media = MediaBytes(m);
    packet.insert(packet.end(), media.begin(), media.end());
    // The golden length word must count everything after itself, the rest of the header plus the
    // media. The decoder is handed the payload without that word.
    ASSERT_EQ(pp::ReadLe32(packet.data()) + 4, packet.size());

    pp::MediaPacket got;
    ASSERT_TRUE(pp::DecodeMediaPayload(packet.data() + 4, packet.size() - 4, &got));
    EXPECT_EQ(c.kind, got.kind);
    ASSERT_EQ(m, got.mediaLen);
    EXPECT_EQ(media, std::vector<uint8_t>(got.media, got.media + got.mediaLen));
    if (c.kind == pp::kKindAudio) {
      EXPECT_EQ(c.audioOnWire.timestamp, got.audio.timestamp);
      EXPECT_EQ(c.audioOnWire.sampleRate, got.audio.sampleRate);
      EXPECT_EQ(c.audioOnWire.bitsPerSample, got.audio.bitsPerSample);
      EXPECT_EQ(c.audioOnWire.channels, got.audio.channels);
      EXPECT_EQ(c.audioOnWire.codec, got.audio.codec);
    } else {
      ExpectVideo(c.videoOnWire, got.video);
    }
    // Recorded frames carry a video header and a record time, so they are checked in both
    // branches.
    if (c.kind == pp::kKindRecorded) {
      EXPECT_EQ(c.timeOnWire.yearSince2012, got.time.yearSince2012);
      EXPECT_EQ(c.timeOnWire.month, got.time.month);
      EXPECT_EQ(c.timeOnWire.day, got.time.day);
      EXPECT_EQ(c.timeOnWire.hour, got.time.hour);
      EXPECT_EQ(c.timeOnWire.minute, got.time.minute);
      EXPECT_EQ(c.timeOnWire.second, got.time.second);
    }
  }
}

TEST(PlatformPacket, DecodeRejectsMalformedMediaPayloads) {
  // A live case with its five media bytes must decode first, so each bad payload below differs
  // from a good one by a single change.
  const MediaCase live = MediaCases()[0];
  std::vector<uint8_t> good = Hex(live.header);
  const std::vector<uint8_t> media = MediaBytes(5);
  good.insert(good.end(), media.begin(), media.end());
  pp::MediaPacket out;
  ASSERT_TRUE(pp::DecodeMediaPayload(good.data() + 4, good.size() - 4, &out));

  struct Bad {
    const char* name;
    std::vector<uint8_t> payload;
  };
  std::vector<Bad> bad;
  // p drops the 4-byte length word because DecodeMediaPayload takes the payload only. Index 0 is
  // the packet type byte, which '0' turns into a text packet.
  std::vector<uint8_t> p(good.begin() + 4, good.end());
  bad.push_back({"MediaCutShort", std::vector<uint8_t>(p.begin(), p.end() - 1)});
  bad.push_back({"HeaderCutShort", std::vector<uint8_t>(p.begin(), p.begin() + 20)});
  bad.push_back({"Empty", {}});
  std::vector<uint8_t> textType = p;
  textType[0] = '0';
  bad.push_back({"TextPacket", textType});
  std::vector<uint8_t> unknownKind = p;
  unknownKind[3] = 'X';
  bad.push_back({"UnknownKind", unknownKind});
  std::vector<uint8_t> lengthTooBig = p;
  lengthTooBig[9] = 0xFF;  // media length claims more than the payload holds
  bad.push_back({"MediaLengthLies", lengthTooBig});
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(pp::DecodeMediaPayload(b.payload.data(), b.payload.size(), &out));
  }
}

// ---- Receive cutting ----------------------------------------------------------

struct Sink {
  std::vector<std::string> packets;
  size_t stopAfter = 0;  // 0: never stop
};

// Copies each delivered payload and returns false to stop cutting once stopAfter payloads have
// arrived. With stopAfter 0 it always asks for more.
bool Collect(const uint8_t* payload, uint32_t len, void* ctx) {
  Sink* sink = static_cast<Sink*>(ctx);
  sink->packets.emplace_back(reinterpret_cast<const char*>(payload), len);
  return sink->stopAfter == 0 || sink->packets.size() < sink->stopAfter;
}

// Builds the 4-byte little-endian payload length followed by the payload, the same framing the
// cutter reads.
std::vector<uint8_t> Packet(const std::string& payload) {
  std::vector<uint8_t> out(4);
  pp::WriteLe32(out.data(), static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PlatformPacket, CutDeliversEveryWholePacketAndKeepsTheRest) {
  // The empty packet is delivered as an empty payload, not skipped. consumed stops at the start of
  // the cut-short packet so the caller can keep those bytes for the next read.
  const std::vector<uint8_t> stream = Join({Packet("0first"), Packet(""), Packet("0second"), Packet("0thi")});
  // Cut with the last packet missing its final byte.
  Sink sink;
  const pp::CutResult cut = pp::CutPackets(stream.data(), stream.size() - 1, &Collect, &sink);
  EXPECT_EQ((std::vector<std::string>{"0first", "", "0second"}), sink.packets);
  EXPECT_EQ(stream.size() - Packet("0thi").size(), cut.consumed);
  EXPECT_FALSE(cut.oversize);
  EXPECT_FALSE(cut.stopped);
}

TEST(PlatformPacket, CutNeedsMoreBelowAWholeLengthWord) {
  const std::vector<uint8_t> stream = Packet("0x");
  // For every length from 0 to 5, short of the whole 6-byte packet, nothing is consumed or
  // delivered.
  for (size_t len = 0; len < stream.size(); ++len) {
    Sink sink;
    const pp::CutResult cut = pp::CutPackets(stream.data(), len, &Collect, &sink);
    EXPECT_EQ(0u, cut.consumed) << len;
    EXPECT_TRUE(sink.packets.empty()) << len;
  }
}

TEST(PlatformPacket, CutAcceptsTheLargestLengthAndRefusesOneMore) {
  std::vector<uint8_t> word(4);
  pp::WriteLe32(word.data(), pp::kMaxPayload);
  // A length of exactly kMaxPayload is legal and only waits for its payload. Only the length word
  // is present, so no payload is delivered and no sink is passed.
  pp::CutResult cut = pp::CutPackets(word.data(), word.size(), &Collect, nullptr);
  EXPECT_FALSE(cut.oversize);  // just waiting for the payload
  pp::WriteLe32(word.data(), pp::kMaxPayload + 1);
  cut = pp::CutPackets(word.data(), word.size(), &Collect, nullptr);
  // One more is flagged oversize at once, with nothing consumed, before any payload byte arrives.
  EXPECT_TRUE(cut.oversize);
  EXPECT_EQ(0u, cut.consumed);

  // Packets before a bad length word are still delivered.
  const std::vector<uint8_t> stream = Join({Packet("0ok"), word});
  Sink sink;
  cut = pp::CutPackets(stream.data(), stream.size(), &Collect, &sink);
  EXPECT_TRUE(cut.oversize);
  EXPECT_EQ(std::vector<std::string>{"0ok"}, sink.packets);
  EXPECT_EQ(Packet("0ok").size(), cut.consumed);
}

TEST(PlatformPacket, CutStopsWhenTheSinkSaysSo) {
  const std::vector<uint8_t> stream = Join({Packet("0a"), Packet("0b"), Packet("0c")});
  Sink sink;
  sink.stopAfter = 1;
  // Collect returns false after the first payload, so cutting stops there. consumed covers only
  // that packet, and the other two remain for a later call.
  const pp::CutResult cut = pp::CutPackets(stream.data(), stream.size(), &Collect, &sink);
  EXPECT_TRUE(cut.stopped);
  EXPECT_EQ(std::vector<std::string>{"0a"}, sink.packets);
  EXPECT_EQ(Packet("0a").size(), cut.consumed);
}

}  // namespace
