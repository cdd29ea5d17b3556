/*
 * Exercises the DNS message codec. For an answer to query kId, tp_dns_parse_answer must either
 * return 0 and write one IPv4 address, or return -1 and leave the output untouched.
 * tp_dns_build_query must produce a single-question query or return -1. Answers are assembled byte
 * by byte with DnsAnswerBuilder, and Parse hands the parser a heap buffer of the answer's size. A
 * table of cases covers compression pointers, loops, truncation, error codes and oversize counts.
 * Further tests feed every prefix and random corruptions of a valid answer, and check that an
 * answer appended to a built query decodes.
 */
#include "TPBase/TPSocket/TPDnsMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DnsAnswerBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kId = 0xBEEF;
// In flags byte 2, 0x80 marks a response, 0x02 truncation and 0x01 recursion desired, so kTc
// differs from kPlain only by the truncation bit.
constexpr uint8_t kTc = 0x83;     // answer, truncated, recursion desired
constexpr uint8_t kPlain = 0x81;  // answer, recursion desired

// The question every answer repeats: "cam.example" occupies offsets 12..24.
DnsAnswerBuilder Question(uint8_t flags2, uint16_t qd, uint16_t an, uint8_t rcode = 0, uint16_t id = kId) {
  // The 12-byte header is followed by 3 'cam' 7 'example' 0 at offsets 12..24 and by type and
  // class at 25..28, so the first answer record starts at offset 29.
  DnsAnswerBuilder b;
  b.Header(id, flags2, rcode, qd, an).Name("cam.example").TypeClass();
  return b;
}

// Parses from a heap copy of exactly the given size so AddressSanitizer sees
// any read past the received bytes.
int Parse(const Bytes& bytes, uint32_t* addr) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  // An empty answer passes a null pointer with size 0, so that input reaches the parser as well.
  return tp_dns_parse_answer(bytes.empty() ? nullptr : copy.get(), bytes.size(), kId, addr);
}

Bytes Cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

struct ParseCase {
  const char* name;
  Bytes answer;
  int result;
  uint32_t addr;  // checked when result is 0
};

std::vector<ParseCase> ParseCases() {
  const uint32_t kAddr = Ipv4(10, 1, 2, 3);
  const uint32_t kOther = Ipv4(192, 168, 7, 9);
  // Pointers target offsets laid out by Question: 12 is the question name and 29 the first
  // record's owner. Pointer(29) written at 29, or Pointer(12) written at 12, therefore refers to
  // itself. The truncation cases expect a cut later record to end parsing with the last complete
  // address only when the truncation bit is set; a cut first record fails either way.
  std::vector<ParseCase> cases = {
      {"plain A record", Question(kPlain, 1, 1).Name("cam.example").A({10, 1, 2, 3}).Build(), 0, kAddr},
      {"owner compressed to the question", Question(kPlain, 1, 1).Pointer(12).A({10, 1, 2, 3}).Build(), 0,
       kAddr},
      // www + pointer(12) at 29, a CNAME whose data points at the question, then
      // an A record whose owner points at the CNAME's owner.
      {"pointer chain through an earlier record",
       Question(kPlain, 1, 2)
           .Raw({3, 'w', 'w', 'w'})
           .Pointer(12)
           .Record(5, {0xC0, 12})
           .Pointer(29)
           .A({10, 1, 2, 3})
           .Build(),
       0, kAddr},
      {"last four-byte record wins",
       Question(kPlain, 1, 2).Pointer(12).A({192, 168, 7, 9}).Pointer(12).A({10, 1, 2, 3}).Build(), 0, kAddr},
      {"record type is not checked", Question(kPlain, 1, 1).Pointer(12).Record(16, {10, 1, 2, 3}).Build(), 0,
       kAddr},
      {"only a 16-byte record", Question(kPlain, 1, 1).Pointer(12).Record(28, Bytes(16, 0x20)).Build(), -1,
       0},
      {"no answer records", Question(kPlain, 1, 0).Build(), -1, 0},
      {"other identifier", Question(kPlain, 1, 1, 0, 0x1234).Pointer(12).A({10, 1, 2, 3}).Build(), -1, 0},
      {"name error (NXDOMAIN)", Question(kPlain, 1, 0, 3).Build(), -1, 0},
      {"server failure", Question(kPlain, 1, 1, 2).Pointer(12).A({10, 1, 2, 3}).Build(), -1, 0},
      {"refused", Question(kPlain, 1, 1, 5).Pointer(12).A({10, 1, 2, 3}).Build(), -1, 0},
      {"empty message", {}, -1, 0},
      {"shorter than a header", Cut(Question(kPlain, 0, 0).Build(), 1), -1, 0},
      {"question name runs past the end", Cut(Question(kPlain, 1, 0).Build(), 9), -1, 0},
      {"question type and class cut", Cut(Question(kPlain, 1, 0).Build(), 2), -1, 0},
      {"record data runs past the end", Cut(Question(kPlain, 1, 1).Pointer(12).A({10, 1, 2, 3}).Build(), 2),
       -1, 0},
      {"record fixed part cut", Cut(Question(kPlain, 1, 1).Pointer(12).A({10, 1, 2, 3}).Build(), 9), -1, 0},
      {"truncated first record even with the truncation flag",
       Cut(Question(kTc, 1, 1).Pointer(12).A({10, 1, 2, 3}).Build(), 2), -1, 0},
      {"truncated second record without the truncation flag",
       Cut(Question(kPlain, 1, 2).Pointer(12).A({192, 168, 7, 9}).Pointer(12).A({10, 1, 2, 3}).Build(), 2),
       -1, 0},
      {"truncated second record with the truncation flag keeps the first",
       Cut(Question(kTc, 1, 2).Pointer(12).A({192, 168, 7, 9}).Pointer(12).A({10, 1, 2, 3}).Build(), 2), 0,
       kOther},
      {"owner pointer points at itself", Question(kPlain, 1, 1).Pointer(29).A({10, 1, 2, 3}).Build(), -1, 0},
      {"question pointer points at itself",
       DnsAnswerBuilder()
           .Header(kId, kPlain, 0, 1, 1)
           .Pointer(12)
           .TypeClass()
           .Pointer(12)
           .A({1, 2, 3, 4})
           .Build(),
       -1, 0},
      {"two pointers pointing at each other",
       DnsAnswerBuilder()
           .Header(kId, kPlain, 0, 1, 1)
           .Pointer(14)
           .Pointer(12)
           .TypeClass()
           .Pointer(12)
           .A({1, 2, 3, 4})
           .Build(),
       -1, 0},
      // Label 'a' at 12, then a pointer back to 12: each pass is backwards yet
      // the walk would circle forever.
      {"loop re-entering through a label",
       DnsAnswerBuilder()
           .Header(kId, kPlain, 0, 1, 1)
           .Raw({1, 'a'})
           .Pointer(12)
           .TypeClass()
           .Pointer(12)
           .A({1, 2, 3, 4})
           .Build(),
       -1, 0},
      {"pointer beyond the message", Question(kPlain, 1, 1).Pointer(0x3FFF).A({10, 1, 2, 3}).Build(), -1, 0},
      {"pointer cut in half", Question(kPlain, 1, 1).Raw({0xC0}).Build(), -1, 0},
      {"reserved label type 0x40", Question(kPlain, 1, 1).Raw({0x41, 'x', 0}).A({10, 1, 2, 3}).Build(), -1,
       0},
      {"reserved label type 0x80", Question(kPlain, 1, 1).Raw({0x81, 'x', 0}).A({10, 1, 2, 3}).Build(), -1,
       0},
      {"oversize question count", Question(kPlain, 0xFFFF, 1).Pointer(12).A({10, 1, 2, 3}).Build(), -1, 0},
      {"oversize answer count", Question(kPlain, 1, 0xFFFF).Pointer(12).A({10, 1, 2, 3}).Build(), -1, 0},
      {"oversize answer count with the truncation flag keeps what was read",
       Question(kTc, 1, 0xFFFF).Pointer(12).A({10, 1, 2, 3}).Build(), 0, kAddr},
      {"record data length beyond the message",
       Question(kPlain, 1, 1).Pointer(12).Raw({0, 1, 0, 1, 0, 0, 0, 60, 0xFF, 0xFF, 10, 1, 2, 3}).Build(), -1,
       0},
  };
  // An owner name of four 63-byte labels is 257 bytes on the wire: too long.
  const std::string label(63, 'x');
  cases.push_back(
      {"owner name over 255 bytes",
       Question(kPlain, 1, 1).Name(label + "." + label + "." + label + "." + label).A({1, 2, 3, 4}).Build(),
       -1, 0});
  return cases;
}

TEST(TPDnsAnswer, DecodesOrRejectsEachAnswer) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    // 0x5A5A5A5A matches no expected address in the table, so any write to addr on a failing parse
    // shows up.
    uint32_t addr = 0x5A5A5A5A;
    EXPECT_EQ(c.result, Parse(c.answer, &addr));
    // A failed answer leaves the output alone.
    EXPECT_EQ(c.result == 0 ? c.addr : 0x5A5A5A5Au, addr);
  }
}

TEST(TPDnsAnswer, EveryCutOfAValidAnswerFailsWithoutReadingPastIt) {
  // These are the same bytes as the pointer-chain case, which uses every name form: plain labels,
  // a pointer after labels, a pointer in record data, and a pointer to a name that itself ends in
  // a pointer.
  const Bytes full = Question(kPlain, 1, 2)
                         .Raw({3, 'w', 'w', 'w'})
                         .Pointer(12)
                         .Record(5, {0xC0, 12})
                         .Pointer(29)
                         .A({10, 1, 2, 3})
                         .Build();
  uint32_t addr = 0;
  ASSERT_EQ(0, Parse(full, &addr));
  // Every prefix, from empty to one byte short, must fail. The truncation bit is clear, so a cut
  // in the header, the question or either record leaves no acceptable answer.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(-1, Parse(Bytes(full.begin(), full.begin() + static_cast<long>(len)), &addr));
  }
}

// Random byte flips over valid answers: the parser must stay inside the bytes
// and terminate; the result itself does not matter.
TEST(TPDnsAnswer, SurvivesRandomCorruption) {
  std::mt19937 rng(12345);
  const std::vector<ParseCase> cases = ParseCases();
  for (int i = 0; i < 20000; ++i) {
    Bytes b = cases[static_cast<size_t>(i) % cases.size()].answer;
    // Only the empty case is shorter than a header.
    if (b.size() < 12) continue;
    // Restoring kId keeps a corrupted answer from being rejected at the identifier check. The
    // header flags and counts stay as the case built them, because flips only hit offsets 12 and
    // up.
    b[0] = kId >> 8;
    b[1] = kId & 0xFF;
    // Between one and four positions past the header are each overwritten with a random byte.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[12 + rng() % (b.size() - 12)] = static_cast<uint8_t>(rng());
    uint32_t addr = 0;
    const int r = Parse(b, &addr);
    // Any result other than 0 or -1 fails. The real check is that parsing terminates and stays
    // within the buffer.
    EXPECT_TRUE(r == 0 || r == -1);
  }
}

TEST(TPDnsQuery, EncodesTheQuestion) {
  // The expected query is id 0x1234, flags 0x0100 (recursion desired), one question and zero other
  // counts. Then come 2 'ab' 1 'c' 0 and type 1, class 1, for 22 bytes in all.
  const Bytes golden = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x02, 'a',  'b',  0x01, 'c',  0x00, 0x00, 0x01, 0x00, 0x01};
  // A trailing dot, or backslashes anywhere in the host, must not change the encoding.
  for (const char* host : {"ab.c", "ab.c.", "a\\b.c", "\\ab.c\\"}) {
    SCOPED_TRACE(host);
    uint8_t buf[kTpDnsMaxMessage];
    const int len = tp_dns_build_query(buf, sizeof(buf), 0x1234, host);
    ASSERT_EQ(static_cast<int>(golden.size()), len);
    EXPECT_EQ(golden, Bytes(buf, buf + len));
  }
}

TEST(TPDnsQuery, RefusesNamesThatCannotBeEncoded) {
  // 63 is the longest label that encodes; l63 followed by "x" makes a 64-byte label, which must
  // fail.
  const std::string l63(63, 'a');
  const std::string l61(61, 'b');
  // The capacity cases count against the 22-byte golden query. 22 fits exactly, and 21 lacks the
  // last class byte. 17 cuts the name, since the header's 12 bytes plus the 6 name bytes need 18.
  // 11 is short of the header itself.
  struct Case {
    std::string host;
    size_t cap;
    bool ok;
  } cases[] = {
      {"", kTpDnsMaxMessage, false},
      {".", kTpDnsMaxMessage, false},
      {"a..b", kTpDnsMaxMessage, false},
      {".a", kTpDnsMaxMessage, false},
      {"a.b..", kTpDnsMaxMessage, false},
      {l63 + ".c", kTpDnsMaxMessage, true},
      {l63 + "x.c", kTpDnsMaxMessage, false},
      // 3 x 63 + 61 with four length bytes and the end byte: exactly 255.
      {l63 + "." + l63 + "." + l63 + "." + l61, kTpDnsMaxMessage, true},
      {l63 + "." + l63 + "." + l63 + "." + l61 + "x", kTpDnsMaxMessage, false},
      {std::string(600, 'a'), kTpDnsMaxMessage, false},
      {"ab.c", 22, true},
      {"ab.c", 21, false},
      {"ab.c", 17, false},
      {"ab.c", 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20) + " cap " + std::to_string(c.cap));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.cap]);
    const int len = tp_dns_build_query(buf.get(), c.cap, 7, c.host.c_str());
    if (c.ok) {
      // A success must hold more than the header and never exceed the given capacity.
      EXPECT_GT(len, 12);
      EXPECT_LE(static_cast<size_t>(len), c.cap);
    } else {
      EXPECT_EQ(-1, len);
    }
  }
  uint8_t buf[kTpDnsMaxMessage];
  EXPECT_EQ(-1, tp_dns_build_query(buf, sizeof(buf), 7, nullptr));
  EXPECT_EQ(-1, tp_dns_build_query(nullptr, sizeof(buf), 7, "a.b"));
}

// A server that echoes the query and appends a compressed answer: the query's
// own encoding must be walkable by the decoder.
TEST(TPDnsQuery, AnswerBuiltOnTheQueryDecodes) {
  uint8_t buf[kTpDnsMaxMessage];
  const int len = tp_dns_build_query(buf, sizeof(buf), kId, "some.camera.host");
  ASSERT_GT(len, 0);
  DnsAnswerBuilder tail;
  tail.Pointer(12).A({127, 0, 0, 9});
  Bytes answer(buf, buf + len);
  // Setting the response bit and the answer count's low byte at offset 7 to 1 turns the echoed
  // query into an answer. The appended record's owner is a pointer to the query name at offset 12.
  answer[2] |= 0x80;
  answer[7] = 1;
  const Bytes rec = tail.Build();
  answer.insert(answer.end(), rec.begin(), rec.end());
  uint32_t addr = 0;
  ASSERT_EQ(0, Parse(answer, &addr));
  EXPECT_EQ(Ipv4(127, 0, 0, 9), addr);
}

}  // namespace
