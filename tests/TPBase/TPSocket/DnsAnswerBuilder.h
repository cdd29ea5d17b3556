// Builds DNS answers byte by byte for the socket layer's tests, so each case
// states exactly which bytes the resolver receives.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

class DnsAnswerBuilder {
 public:
  using Bytes = std::vector<uint8_t>;

  // Header with the given id, flags byte 2, rcode (low bits of byte 3) and counts.
  DnsAnswerBuilder& Header(uint16_t id, uint8_t flags2, uint8_t rcode, uint16_t qd, uint16_t an) {
    Put16(id);
    m_Bytes.push_back(flags2);
    m_Bytes.push_back(static_cast<uint8_t>(0x80 | (rcode & 0x0F)));
    Put16(qd);
    Put16(an);
    Put16(0);
    Put16(0);
    return *this;
  }
  // A name as labels ending with a zero byte.
  DnsAnswerBuilder& Name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      m_Bytes.push_back(static_cast<uint8_t>(dot - start));
      m_Bytes.insert(m_Bytes.end(), dotted.begin() + static_cast<long>(start),
                     dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m_Bytes.push_back(0);
    return *this;
  }
  DnsAnswerBuilder& Pointer(uint16_t offset) {
    Put16(static_cast<uint16_t>(0xC000 | offset));
    return *this;
  }
  DnsAnswerBuilder& Raw(std::initializer_list<uint8_t> bytes) {
    m_Bytes.insert(m_Bytes.end(), bytes);
    return *this;
  }
  DnsAnswerBuilder& TypeClass(uint16_t type = 1, uint16_t cls = 1) {
    Put16(type);
    Put16(cls);
    return *this;
  }
  // Type, class, time-to-live and data of one record (owner name written before).
  DnsAnswerBuilder& Record(uint16_t type, const Bytes& data) {
    TypeClass(type, 1);
    Put16(0);
    Put16(60);
    Put16(static_cast<uint16_t>(data.size()));
    m_Bytes.insert(m_Bytes.end(), data.begin(), data.end());
    return *this;
  }
  DnsAnswerBuilder& A(std::initializer_list<uint8_t> ip) { return Record(1, Bytes(ip)); }

  size_t Size() const { return m_Bytes.size(); }
  Bytes Build() const { return m_Bytes; }

 private:
  void Put16(uint16_t v) {
    m_Bytes.push_back(static_cast<uint8_t>(v >> 8));
    m_Bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  Bytes m_Bytes;
};

// First IPv4 octet lands in the lowest address byte: addresses are kept in
// network byte order, as received.
inline uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
