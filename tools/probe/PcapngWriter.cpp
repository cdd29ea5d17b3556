/*
 * Builds each pcapng block in memory and writes it whole with one fwrite. Open writes the section
 * header. Write adds an interface description the first time a socket name appears, then an
 * enhanced packet block for the message. A packet's interface id is that socket's position in
 * interfaces_, which matches the order in which the description blocks were written. Fail keeps
 * the latest failure in error_, a failed write closes the file, and Close reports whether
 * everything since Open succeeded.
 */
#include "PcapngWriter.h"

#include <cerrno>
#include <cstring>

namespace probe {

namespace {

enum BlockType : uint32_t { kSectionHeader = 0x0A0D0D0A, kInterfaceDescription = 1, kEnhancedPacket = 6 };
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Option codes; their meaning depends on the block they stand in.
enum OptionCode : uint16_t {
  kOptEnd = 0,
  kOptIfName = 2,
  kOptEpbFlags = 2,
  kOptShbUserAppl = 4,
  kOptIfTsresol = 9
};

// Blocks are built in host order: readers learn the order from the byte-order
// magic, so a probe on a big-endian target writes a valid file too.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  uint8_t raw[2];
  std::memcpy(raw, &v, 2);
  b.insert(b.end(), raw, raw + 2);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}
void PadTo4(std::vector<uint8_t>& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
// Writes the code, the unpadded length and the value, then pads with zeros to a multiple of four.
// The 9-byte name ".localsdk" takes 4 + 9 = 13 bytes and is padded to 16. Padding is counted from
// the block's start, which works because every option begins at an aligned offset.
void PutOption(std::vector<uint8_t>& b, uint16_t code, const void* value, size_t len) {
  Put16(b, code);
  Put16(b, static_cast<uint16_t>(len));
  const auto* p = static_cast<const uint8_t*>(value);
  b.insert(b.end(), p, p + len);
  PadTo4(b);
}
void PutEndOfOptions(std::vector<uint8_t>& b) {
  Put16(b, kOptEnd);
  Put16(b, 0);
}

// Starts a block: type and a length placeholder that FinishBlock fills.
std::vector<uint8_t> StartBlock(uint32_t type) {
  std::vector<uint8_t> b;
  Put32(b, type);
  Put32(b, 0);
  return b;
}
void FinishBlock(std::vector<uint8_t>& b) {
  // The total includes the trailing length word appended here, and it is stored both at offset 4
  // and at the end. A block of 24 bytes so far gets a total of 28.
  const uint32_t total = static_cast<uint32_t>(b.size() + 4);
  std::memcpy(b.data() + 4, &total, 4);
  Put32(b, total);
}

}  // namespace

PcapngWriter::~PcapngWriter() {
  Close();
}

bool PcapngWriter::Open(const std::string& path) {
  Close();
  error_.clear();
  // A new section restarts interface numbering, so names from an earlier file must not be reused.
  interfaces_.clear();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return Fail("cannot create " + path + ": " + std::strerror(errno));

  std::vector<uint8_t> b = StartBlock(kSectionHeader);
  Put32(b, kByteOrderMagic);
  Put16(b, 1);           // major version
  Put16(b, 0);           // minor version
  Put32(b, 0xFFFFFFFF);  // section length unknown (-1, 64 bits)
  Put32(b, 0xFFFFFFFF);
  static const char kAppl[] = "camlink probe";
  PutOption(b, kOptShbUserAppl, kAppl, sizeof(kAppl) - 1);
  PutEndOfOptions(b);
  FinishBlock(b);
  return WriteBlock(b);
}

long PcapngWriter::InterfaceFor(const std::string& socketName) {
  for (size_t i = 0; i < interfaces_.size(); ++i)
    if (interfaces_[i] == socketName) return static_cast<long>(i);
  if (socketName.empty() || socketName.size() > kMaxNameLen) {
    Fail("socket name must be 1 to 255 bytes long");
    return -1;
  }
  if (interfaces_.size() >= kMaxInterfaces) {
    Fail("too many sockets for one capture");
    return -1;
  }

  std::vector<uint8_t> b = StartBlock(kInterfaceDescription);
  Put16(b, kLinkType);
  Put16(b, 0);  // reserved
  Put32(b, 0);  // snap length: messages are never cut
  PutOption(b, kOptIfName, socketName.data(), socketName.size());
  const uint8_t microseconds = 6;
  PutOption(b, kOptIfTsresol, &microseconds, 1);
  PutEndOfOptions(b);
  FinishBlock(b);
  if (!WriteBlock(b)) return -1;
  // The name is recorded only after its block is written, so a failed write leaves no index
  // without a block.
  interfaces_.push_back(socketName);
  return static_cast<long>(interfaces_.size() - 1);
}

bool PcapngWriter::Write(const std::string& socketName, Direction direction, uint64_t timestampUs,
                         const uint8_t* data, size_t len) {
  if (!file_) return Fail("capture is not open");
  if (len > kMaxPacketLen) return Fail("message of " + std::to_string(len) + " bytes is too large");
  if (len > 0 && !data) return Fail("no message bytes");
  const long id = InterfaceFor(socketName);
  if (id < 0) return false;

  std::vector<uint8_t> b = StartBlock(kEnhancedPacket);
  b.reserve(len + 48);
  Put32(b, static_cast<uint32_t>(id));
  // The 64-bit count is split into high and low words: 0x100000005 gives 1, then 5. It is read at
  // the resolution set by if_tsresol, 10^-6 s.
  Put32(b, static_cast<uint32_t>(timestampUs >> 32));
  Put32(b, static_cast<uint32_t>(timestampUs & 0xFFFFFFFFu));
  Put32(b, static_cast<uint32_t>(len));  // captured
  Put32(b, static_cast<uint32_t>(len));  // original
  if (len > 0) b.insert(b.end(), data, data + len);
  PadTo4(b);
  const uint32_t flags = static_cast<uint32_t>(direction);
  PutOption(b, kOptEpbFlags, &flags, sizeof(flags));
  PutEndOfOptions(b);
  FinishBlock(b);
  return WriteBlock(b);
}

bool PcapngWriter::WriteBlock(const std::vector<uint8_t>& block) {
  if (!file_) return Fail("capture is not open");
  if (std::fwrite(block.data(), 1, block.size(), file_) == block.size()) return true;
  // A block cut short leaves the file unreadable past it: stop writing.
  const std::string why = std::string("write failed: ") + std::strerror(errno);
  std::fclose(file_);
  file_ = nullptr;
  return Fail(why);
}

bool PcapngWriter::Close() {
  // A second Close returns the earlier outcome, because only Open clears error_.
  if (!file_) return error_.empty();
  const bool flushed = std::fflush(file_) == 0;
  // errno is saved here because fclose may overwrite it.
  const int flushErrno = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed) return Fail(std::string("flush failed: ") + std::strerror(flushErrno));
  if (!closed) return Fail("close failed");
  return error_.empty();
}

bool PcapngWriter::Fail(const std::string& why) {
  error_ = why;
  return false;
}

}  // namespace probe
