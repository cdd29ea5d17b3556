// The LocalSDK capture writer, read back block by block with a reader of its
// own: block framing, alignment, the interface per socket and the direction
// flags are what the dissector and other readers depend on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "probe/PcapngWriter.h"
#include "support/TempDir.h"

namespace {

using probe::PcapngWriter;
using Bytes = std::vector<uint8_t>;

// Reads in host byte order through memcpy, so no alignment is needed; the section magic check
// below confirms the file uses the same order.
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t U16(const Bytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Value without its padding.
struct Option {
  uint16_t code;
  Bytes value;
};

struct Block {
  uint32_t type = 0;
  Bytes body;  // between the leading length and the trailing length
};

// Cuts the file into blocks, checking the framing every block shares.
std::vector<Block> ReadBlocks(const Bytes& file) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < file.size()) {
    // Twelve bytes is the least any block holds: type, leading length and trailing length.
    EXPECT_LE(at + 12, file.size()) << "block header cut short at " << at;
    if (at + 12 > file.size()) break;
    // The length counts the whole block, both length fields included.
    const uint32_t len = U32(file, at + 4);
    EXPECT_EQ(len % 4, 0u) << "block at " << at;
    EXPECT_GE(len, 12u);
    EXPECT_LE(at + len, file.size()) << "block at " << at << " runs past the end";
    // After reporting, stop instead of reading past the file's end.
    if (len < 12 || at + len > file.size()) break;
    EXPECT_EQ(U32(file, at + len - 4), len) << "trailing length of the block at " << at;
    // The body drops the type and leading length (8 bytes) and the trailing length (4); a 28-byte
    // block at 0 gives body bytes 8 to 23.
    blocks.push_back({U32(file, at), Bytes(file.begin() + at + 8, file.begin() + at + len - 4)});
    at += len;
  }
  return blocks;
}

// Options from `from` to the end of a block body; checks the end-of-options mark.
std::vector<Option> ReadOptions(const Bytes& body, size_t from) {
  std::vector<Option> out;
  size_t at = from;
  while (at + 4 <= body.size()) {
    const uint16_t code = U16(body, at), len = U16(body, at + 2);
    at += 4;
    // Code 0 ends the options: it must have length 0 and be the last thing in the body.
    if (code == 0) {
      EXPECT_EQ(len, 0);
      EXPECT_EQ(at, body.size()) << "bytes after the end of options";
      return out;
    }
    EXPECT_LE(at + len, body.size());
    if (at + len > body.size()) return out;
    out.push_back({code, Bytes(body.begin() + at, body.begin() + at + len)});
    // Values are padded to a multiple of 4, e.g. length 5 advances by 8.
    at += (len + 3u) & ~3u;
    // Checks the bytes between the value's end and the padded end; for length 5 that is 3 bytes.
    for (size_t pad = at - ((len + 3u) & ~3u) + len; pad < at; ++pad) EXPECT_EQ(body[pad], 0) << "padding";
  }
  // Running out of body without code 0 is a format error.
  ADD_FAILURE() << "no end-of-options mark";
  return out;
}

const Option* Find(const std::vector<Option>& opts, uint16_t code) {
  for (const Option& o : opts)
    if (o.code == code) return &o;
  return nullptr;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, so ReadBlocks returns no blocks.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PcapngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  TempDir dir_{"pcapng-test"};
  // Members are initialised in declaration order, so dir_ must stay declared above this line.
  const std::string path_ = dir_.path() + "/capture.pcapng";
};

struct Sent {
  const char* socket;
  PcapngWriter::Direction direction;
  uint64_t timestampUs;
  Bytes data;
};

// Messages of 0 to 5 bytes cover every padding length; sockets are added on
// first use and reused after, whatever the order.
TEST_F(PcapngWriterTest, WritesSectionInterfacesAndPacketsThatReadBack) {
  using D = PcapngWriter::Direction;
  // Data lengths 5, 0, 1, 2, 3 and 4 hit every padding amount; 0x1234567890 needs more than 32
  // bits, testing the timestamp's split into two words.
  const std::vector<Sent> sent = {
      {".localsdk", D::kOutbound, 1700000000123456ull, {0xFF, 0x01, 0, 0, 1}},
      {".localsdk", D::kInbound, 1700000000123999ull, {}},
      {".localsdk1", D::kInbound, 0x1234567890ull, {1}},
      {".localsdkplayback", D::kOutbound, 1, {1, 2}},
      {".localsdk1", D::kInbound, 2, {1, 2, 3}},
      {".localsdk", D::kInbound, 3, {1, 2, 3, 4}},
  };
  PcapngWriter w;
  ASSERT_TRUE(w.Open(path_)) << w.Error();
  for (const Sent& s : sent)
    ASSERT_TRUE(w.Write(s.socket, s.direction, s.timestampUs, s.data.data(), s.data.size())) << w.Error();
  EXPECT_EQ(w.InterfaceCount(), 3u);
  ASSERT_TRUE(w.Close()) << w.Error();

  const std::vector<Block> blocks = ReadBlocks(ReadFile(path_));
  // One section header, three interface blocks and six packet blocks: 10.
  ASSERT_EQ(blocks.size(), 1 + 3 + sent.size());

  // Section header: byte-order magic, version 1.0, unknown section length.
  ASSERT_EQ(blocks[0].type, 0x0A0D0D0Au);
  const Bytes& shb = blocks[0].body;
  ASSERT_GE(shb.size(), 16u);
  EXPECT_EQ(U32(shb, 0), 0x1A2B3C4Du);
  EXPECT_EQ(U16(shb, 4), 1);
  EXPECT_EQ(U16(shb, 6), 0);
  // Section length -1 (unknown), written as two 32-bit halves.
  EXPECT_EQ(U32(shb, 8), 0xFFFFFFFFu);
  EXPECT_EQ(U32(shb, 12), 0xFFFFFFFFu);
  ReadOptions(shb, 16);

  // Interfaces in order of first use, each written just before its first packet.
  const std::vector<std::string> names = {".localsdk", ".localsdk1", ".localsdkplayback"};
  // Type 1 is an interface block, 6 a packet block: .localsdk and its two packets, then .localsdk1
  // with one, .localsdkplayback with one, and the last two reuse known interfaces.
  const std::vector<uint32_t> expectTypes = {1, 6, 6, 1, 6, 1, 6, 6, 6};
  for (size_t i = 0; i < expectTypes.size(); ++i)
    EXPECT_EQ(blocks[1 + i].type, expectTypes[i]) << "block " << i + 1;

  size_t nextInterface = 0, nextPacket = 0;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const Bytes& body = blocks[i].body;
    if (blocks[i].type == 1) {
      ASSERT_GE(body.size(), 8u);
      // 147 is the first of the pcap link types reserved for private use.
      EXPECT_EQ(U16(body, 0), 147) << "link type";
      EXPECT_EQ(U16(body, 2), 0);
      // Options follow link type, reserved field and snapshot length.
      const std::vector<Option> opts = ReadOptions(body, 8);
      const Option* name = Find(opts, 2);
      ASSERT_NE(name, nullptr) << "if_name";
      EXPECT_EQ(std::string(name->value.begin(), name->value.end()), names[nextInterface]);
      const Option* resol = Find(opts, 9);
      ASSERT_NE(resol, nullptr) << "if_tsresol";
      // if_tsresol 6 means timestamps count microseconds.
      EXPECT_EQ(resol->value, Bytes{6});
      ++nextInterface;
      continue;
    }
    const Sent& s = sent[nextPacket++];
    ASSERT_GE(body.size(), 20u);
    // The interface id is the index of the interface block in file order.
    const size_t iface = U32(body, 0);
    ASSERT_LT(iface, nextInterface) << "packet before its interface";
    EXPECT_EQ(names[iface], s.socket);
    // High 32 bits first, then low.
    EXPECT_EQ((uint64_t(U32(body, 4)) << 32) | U32(body, 8), s.timestampUs);
    EXPECT_EQ(U32(body, 12), s.data.size()) << "captured length";
    EXPECT_EQ(U32(body, 16), s.data.size()) << "original length";
    // Rounded up to a multiple of 4: 5 becomes 8, 0 stays 0.
    const size_t padded = (s.data.size() + 3) & ~size_t(3);
    ASSERT_GE(body.size(), 20 + padded);
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 20 + s.data.size()), s.data);
    for (size_t p = 20 + s.data.size(); p < 20 + padded; ++p) EXPECT_EQ(body[p], 0) << "data padding";
    const std::vector<Option> opts = ReadOptions(body, 20 + padded);
    const Option* flags = Find(opts, 2);
    ASSERT_NE(flags, nullptr) << "epb_flags";
    ASSERT_EQ(flags->value.size(), 4u);
    // In epb_flags the low two bits carry the direction.
    EXPECT_EQ(U32(flags->value, 0) & 3u, static_cast<uint32_t>(s.direction));
  }
  EXPECT_EQ(nextPacket, sent.size());
}

// Refused calls say why and leave what was written readable; a failing disk
// is reported, at the latest by Close.
TEST_F(PcapngWriterTest, RefusesBadCallsAndReportsFailedWrites) {
  PcapngWriter w;
  const uint8_t one = 1;
  // Writing before Open is refused.
  EXPECT_FALSE(w.Write(".localsdk", PcapngWriter::Direction::kInbound, 0, &one, 1));
  EXPECT_FALSE(w.Error().empty());
  EXPECT_FALSE(w.Open(dir_.path() + "/missing/dir/capture.pcapng"));
  EXPECT_FALSE(w.Error().empty());

  ASSERT_TRUE(w.Open(path_)) << w.Error();
  // A successful Open clears the earlier error.
  EXPECT_TRUE(w.Error().empty());
  const Bytes big(PcapngWriter::kMaxPacketLen + 1, 0);
  EXPECT_FALSE(w.Write(".localsdk", PcapngWriter::Direction::kInbound, 0, big.data(), big.size()));
  EXPECT_FALSE(w.Write("", PcapngWriter::Direction::kInbound, 0, &one, 1));
  EXPECT_FALSE(w.Write(std::string(PcapngWriter::kMaxNameLen + 1, 'x'), PcapngWriter::Direction::kInbound, 0,
                       &one, 1));
  EXPECT_FALSE(w.Write(".localsdk", PcapngWriter::Direction::kInbound, 0, nullptr, 4));
  // Fills every interface slot with a distinct socket name.
  for (size_t i = 0; i < PcapngWriter::kMaxInterfaces; ++i)
    ASSERT_TRUE(w.Write(".localsdk" + std::to_string(i), PcapngWriter::Direction::kInbound, 0, &one, 1));
  EXPECT_FALSE(w.Write(".one-too-many", PcapngWriter::Direction::kInbound, 0, &one, 1));
  // The interface limit stops only new names; a name already declared still writes.
  EXPECT_TRUE(w.Write(".localsdk0", PcapngWriter::Direction::kOutbound, 0, &one, 1)) << "known sockets go on";
  EXPECT_FALSE(w.Close()) << "earlier refusals are reported";

  // Only whole blocks were written: one section, 64 interfaces, 65 packets.
  EXPECT_EQ(ReadBlocks(ReadFile(path_)).size(), 1u + 64 + 65);

  PcapngWriter full;
  // Writes to /dev/full fail with "no space"; where it cannot be opened the check is skipped.
  if (full.Open("/dev/full")) {
    const Bytes msg(100000, 0xAB);
    bool ok = full.Write(".localsdk", PcapngWriter::Direction::kInbound, 0, msg.data(), msg.size());
    // Close runs even after a failed Write, and a failure buffered until Close still makes the
    // result false.
    ok = full.Close() && ok;
    EXPECT_FALSE(ok) << "a full disk went unnoticed";
    EXPECT_FALSE(full.Error().empty());
  }
}

}  // namespace
