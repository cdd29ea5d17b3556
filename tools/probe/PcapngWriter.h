// Writes LocalSDK traffic to a pcapng file that the camlink_localsdk
// dissector reads: one section, one interface per device socket (its file
// name in if_name, link type LINKTYPE_USER0), one Enhanced Packet Block per
// message with the direction in epb_flags. C and C++ standard library only,
// so the probe that uses it builds for the camera too.
//
// Not thread-safe: one owner writes, or the owner serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace probe {

class PcapngWriter {
 public:
  // LINKTYPE_USER0: the capture's messages are LocalSDK messages.
  static constexpr uint16_t kLinkType = 147;
  // Bounds that keep a runaway caller from filling the disk or the table.
  static constexpr size_t kMaxInterfaces = 64;
  static constexpr size_t kMaxNameLen = 255;
  static constexpr size_t kMaxPacketLen = 1u << 20;

  // Seen from the agent: inbound = device -> camlink, outbound = camlink -> device.
  enum class Direction : uint32_t { kInbound = 1, kOutbound = 2 };

  PcapngWriter() = default;
  ~PcapngWriter();
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // Creates (truncates) the file and writes the section header.
  bool Open(const std::string& path);
  // One message seen on the socket named socketName (e.g. ".localsdk"); the
  // socket's interface block is written before its first message.
  // timestampUs: microseconds since the epoch.
  bool Write(const std::string& socketName, Direction direction, uint64_t timestampUs, const uint8_t* data,
             size_t len);
  // Flushes and closes; true when every write since Open succeeded.
  bool Close();

  bool IsOpen() const { return file_ != nullptr; }
  // Why the last call failed; empty while all went well.
  const std::string& Error() const { return error_; }
  size_t InterfaceCount() const { return interfaces_.size(); }

 private:
  // Index of the socket's interface, writing its block first if it is new; -1 on failure.
  long InterfaceFor(const std::string& socketName);
  bool WriteBlock(const std::vector<uint8_t>& block);
  bool Fail(const std::string& why);

  std::FILE* file_ = nullptr;
  std::vector<std::string> interfaces_;
  std::string error_;
};

}  // namespace probe
