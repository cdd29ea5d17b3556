/*
 * Drives the resolver entry points tp_gethostbyname_cfg, tp_gethostbyname and tp_dns_query against
 * FakeDnsServer instances on loopback, using a resolv.conf that the fixture writes into a fresh
 * temporary directory. Each case gives the fake a responder that builds its reply from the
 * received query, so the identifier and question echo back. The test then checks the returned
 * status, the address, the time taken and how many queries each fake saw. Cases cover good,
 * compressed, failing, truncated and malformed answers, silence, numeric names, odd configuration
 * lines and names that cannot be encoded.
 */
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DnsAnswerBuilder.h"
#include "FakeDnsServer.h"
#include "TPBase/TPSocket/TPDnsMessage.h"
#include "TPBase/TPSocket/TPSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// This is the resolver's wait per server; the timing checks allow this plus 4000 ms of slack.
constexpr int kTimeoutMs = 300;

// Per-test directory holding a resolv.conf written by the test.
class NameLookup : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so on success tmpl holds the real directory
    // name.
    char tmpl[] = "/tmp/tpsocket-dns-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_Dir = tmpl;
    m_Conf = m_Dir + "/resolv.conf";
  }
  void TearDown() override {
    // The file is removed first because rmdir only removes an empty directory; if a test never
    // wrote the file, unlink just fails.
    unlink(m_Conf.c_str());
    rmdir(m_Dir.c_str());
  }
  // The temporary stream truncates the file and is flushed and closed at the end of the statement,
  // so the whole text is on disk before a lookup reads it.
  void WriteConf(const std::string& text) { std::ofstream(m_Conf) << text; }
  TPResolverConfig Config(int port) const {
    TPResolverConfig c;
    // This points into m_Conf, so the returned config is only usable while the fixture lives; all
    // server lines share the single port given here.
    c.resolvConfPath = m_Conf.c_str();
    c.port = port;
    c.timeoutMs = kTimeoutMs;
    return c;
  }

  std::string m_Dir;
  std::string m_Conf;
};

// A reply to `query`: its identifier and question, the given flags, rcode and
// answer count, then `records` (owner names and records, built by the case).
Bytes Reply(const Bytes& query, uint8_t flags2, uint8_t rcode, uint16_t an, const Bytes& records) {
  // A query shorter than the 12-byte DNS header has no identifier or question to copy, so the
  // reply is empty.
  if (query.size() < 12) return {};
  DnsAnswerBuilder b;
  // The identifier is rebuilt big-endian from the query's first two bytes, and the question count
  // is fixed at 1.
  b.Header(static_cast<uint16_t>((query[0] << 8) | query[1]), flags2, rcode, 1, an);
  Bytes out = b.Build();
  // Everything after the header is the question, copied verbatim so the reply asks what the query
  // asked.
  out.insert(out.end(), query.begin() + 12, query.end());
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

Bytes Records(const DnsAnswerBuilder& b) {
  return b.Build();
}

// Offset of the first byte after the question of a query for "cam.example".
constexpr uint16_t kAfterQuestion = 12 + 13 + 4;

// One row of the lookup table: the responder, the expected return (0 or -1) and the expected
// address, which is checked only when the return is 0.
struct LookupCase {
  const char* name;
  FakeDnsServer::Responder responder;
  int result;
  uint32_t addr;
};

std::vector<LookupCase> LookupCases() {
  const uint32_t kAddr = Ipv4(10, 20, 30, 40);
  return {
      {"plain A answer",
       [](const Bytes& q) {
         // The owner name is written out as literal labels rather than as a pointer.
         return Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Name("cam.example").A({10, 20, 30, 40})));
       },
       0, kAddr},
      {"compressed names through a CNAME",
       [](const Bytes& q) {
         // The first owner points to offset 12, the question name, and the CNAME data is label
         // "web" plus a pointer to 12. The A owner points to 41: kAfterQuestion is 29 (12 header
         // bytes, 13 for encoded cam.example, 4 for type and class), and 2 pointer bytes plus 10
         // fixed record bytes put the CNAME data at 41.
         return Reply(q, 0x81, 0, 2,
                      Records(DnsAnswerBuilder()
                                  .Pointer(12)
                                  .Record(5, {3, 'w', 'e', 'b', 0xC0, 12})
                                  .Pointer(kAfterQuestion + 12)
                                  .A({10, 20, 30, 40})));
       },
       0, kAddr},
      {"name error", [](const Bytes& q) { return Reply(q, 0x81, 3, 0, {}); }, -1, 0},
      {"server failure with a record",
       [](const Bytes& q) {
         // A record is present, but the failure rcode must still make the lookup fail.
         return Reply(q, 0x81, 2, 1, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
       },
       -1, 0},
      {"answer cut inside the record",
       [](const Bytes& q) {
         Bytes r = Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
         // Dropping 3 bytes leaves the only A record with part of its address missing.
         r.resize(r.size() - 3);
         return r;
       },
       -1, 0},
      {"truncated answer keeps the whole first record",
       [](const Bytes& q) {
         Bytes r =
             Reply(q, 0x83, 0, 2,
                   Records(DnsAnswerBuilder().Pointer(12).A({10, 20, 30, 40}).Pointer(12).A({9, 9, 9, 9})));
         // Cutting 3 bytes damages only the second A record, so the complete first record must
         // still yield kAddr.
         r.resize(r.size() - 3);
         return r;
       },
       0, kAddr},
      {"self-pointing owner name",
       [](const Bytes& q) {
         // The owner pointer sits at offset 29 and points to 29, so following it never advances.
         return Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(kAfterQuestion).A({1, 2, 3, 4})));
       },
       -1, 0},
      {"looping compression pointers",
       [](const Bytes& q) {
         // Label "x" then a pointer back to it: a circle that only ever jumps backwards.
         return Reply(q, 0x81, 0, 1,
                      Records(DnsAnswerBuilder().Raw({1, 'x'}).Pointer(kAfterQuestion).A({1, 2, 3, 4})));
       },
       -1, 0},
      {"oversize answer count",
       [](const Bytes& q) {
         // The header claims 65535 answers while only one is present, so the lookup must not trust
         // the count.
         return Reply(q, 0x81, 0, 0xFFFF, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
       },
       -1, 0},
      {"oversize question count",
       [](const Bytes& q) {
         Bytes r = Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
         // Bytes 4 and 5 of the DNS header hold the question count, and 0xFFFF questions cannot
         // fit in this reply.
         r[4] = r[5] = 0xFF;
         return r;
       },
       -1, 0},
      {"other identifier",
       [](const Bytes& q) {
         Bytes r = Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
         // Flipping the low bit of the identifier makes the reply belong to some other query.
         r[1] ^= 0x01;
         return r;
       },
       -1, 0},
      {"three stray bytes",
       [](const Bytes&) {
         // Three bytes are shorter than a DNS header.
         return Bytes{0xC0, 0x0C, 0x00};
       },
       -1, 0},
      {"no answer at all", [](const Bytes&) { return std::optional<Bytes>(); }, -1, 0},
  };
}

TEST_F(NameLookup, AnswersFromAFakeServer) {
  WriteConf("nameserver 127.0.0.1\n");
  // A new fake per case gives each case its own port and a query count starting at zero.
  for (const LookupCase& c : LookupCases()) {
    SCOPED_TRACE(c.name);
    FakeDnsServer server(c.responder);
    ASSERT_TRUE(server.Bound());
    uint32_t addr = 0;
    const auto start = Clock::now();
    EXPECT_EQ(c.result, tp_gethostbyname_cfg("cam.example", &addr, Config(server.Port())));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A silent server costs about kTimeoutMs; this bound catches a lookup that waits far longer
    // than its time-out.
    EXPECT_LT(ms, kTimeoutMs + 4000);
    if (c.result == 0) {
      EXPECT_EQ(c.addr, addr);
    }
    // With a single nameserver line, no case leads to a second query, not even silence or a
    // malformed reply.
    EXPECT_EQ(1, server.QueryCount());
  }
}

TEST_F(NameLookup, SendsOneRecursiveAQuestion) {
  FakeDnsServer server([](const Bytes&) { return std::optional<Bytes>(); });
  WriteConf("nameserver 127.0.0.1\n");
  uint32_t addr = 0;
  EXPECT_EQ(-1, tp_gethostbyname_cfg("cam.example", &addr, Config(server.Port())));
  // The silent responder makes the lookup fail after its wait, but the fake still keeps the bytes
  // it received.
  const Bytes q = server.LastQuery();
  ASSERT_GE(q.size(), 12u);
  uint8_t expected[kTpDnsMaxMessage];
  // The resolver picks the identifier, so it is taken from the captured query; with it fixed, the
  // whole message must equal tp_dns_build_query's output for the same name.
  const int len = tp_dns_build_query(expected, sizeof(expected), static_cast<uint16_t>((q[0] << 8) | q[1]),
                                     "cam.example");
  EXPECT_EQ(Bytes(expected, expected + len), q);
}

TEST_F(NameLookup, NumericAddressesNeedNoQuery) {
  FakeDnsServer server([](const Bytes& q) {
    return Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(12).A({1, 2, 3, 4})));
  });
  WriteConf("nameserver 127.0.0.1\n");
  uint32_t addr = 0;
  // A dotted-quad name is parsed directly, so the address comes back and the fake receives no
  // query.
  EXPECT_EQ(0, tp_gethostbyname_cfg("192.0.2.7", &addr, Config(server.Port())));
  EXPECT_EQ(Ipv4(192, 0, 2, 7), addr);
  EXPECT_EQ(0, server.QueryCount());

  // No configuration file is opened for a numeric address.
  TPResolverConfig missing = Config(server.Port());
  missing.resolvConfPath = "/nonexistent/resolv.conf";
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, tp_gethostbyname_cfg("127.0.0.5", &addr, missing));
  // The empty output shows none of the open-failure message that MissingConfigurationFile expects,
  // so the missing file was never opened.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(Ipv4(127, 0, 0, 5), addr);
  // tp_gethostbyname takes no config, and a numeric name needs none.
  EXPECT_EQ(0, tp_gethostbyname("10.1.2.3", &addr));
  EXPECT_EQ(Ipv4(10, 1, 2, 3), addr);

  // A null name or a null result pointer fails.
  EXPECT_EQ(-1, tp_gethostbyname(nullptr, &addr));
  EXPECT_EQ(-1, tp_gethostbyname("10.1.2.3", nullptr));
}

TEST_F(NameLookup, MissingConfigurationFile) {
  TPResolverConfig missing = Config(53);
  missing.resolvConfPath = "/nonexistent/resolv.conf";
  uint32_t addr = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, tp_gethostbyname_cfg("cam.example", &addr, missing));
  // The failure message names the path, ends in a newline and goes to stdout.
  EXPECT_EQ("open /nonexistent/resolv.conf fail\n", testing::internal::GetCapturedStdout());
}

// Only the first two lines name servers; a line of another form leaves its
// slot empty. Each case's fakes answer as listed.
TEST_F(NameLookup, ServerLinesOfTheConfigurationFile) {
  auto answer = [](const Bytes& q) {
    return Reply(q, 0x81, 0, 1, Records(DnsAnswerBuilder().Pointer(12).A({10, 20, 30, 40})));
  };
  auto silent = [](const Bytes&) { return std::optional<Bytes>(); };
  auto nxdomain = [](const Bytes& q) { return Reply(q, 0x81, 3, 0, {}); };
  struct Case {
    const char* name;
    std::string conf;
    FakeDnsServer::Responder first, second, third;  // on 127.0.0.1, .2, .3
    int result;
    // queries[i] is the query count expected at the first, second and third fake.
    int queries[3];
  } cases[] = {
      {"first answers", "nameserver 127.0.0.1\nnameserver 127.0.0.2\n", answer, answer, answer, 0, {1, 0, 0}},
      {"first silent, second answers",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       silent,
       answer,
       answer,
       0,
       {1, 1, 0}},
      {"comment first, second answers",
       "# local resolver\nnameserver 127.0.0.2\n",
       answer,
       answer,
       answer,
       0,
       {0, 1, 0}},
      {"overlong first line, second answers",
       "# " + std::string(300, '-') + " nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       answer,
       answer,
       answer,
       0,
       {0, 1, 0}},
      {"third line is never read",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n",
       silent,
       nxdomain,
       answer,
       -1,
       {1, 1, 0}},
      {"empty file", "", answer, answer, answer, -1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsServer first(c.first);
    ASSERT_TRUE(first.Bound());
    // All server lines share the port from Config, so the second and third fakes bind the first
    // one's port on other loopback addresses.
    FakeDnsServer second(c.second, "127.0.0.2", first.Port());
    FakeDnsServer third(c.third, "127.0.0.3", first.Port());
    // If either address cannot be bound on that port, the rest of the test is skipped rather than
    // failed.
    if (!second.Bound() || !third.Bound()) GTEST_SKIP() << "loopback port not free on 127.0.0.2/3";
    WriteConf(c.conf);
    uint32_t addr = 0;
    EXPECT_EQ(c.result, tp_gethostbyname_cfg("cam.example", &addr, Config(first.Port())));
    if (c.result == 0) {
      EXPECT_EQ(Ipv4(10, 20, 30, 40), addr);
    }
    // For "first silent, second answers", the first fake costs one timed-out query and then the
    // second answers, giving {1, 1, 0}. For "third line is never read", the second's name error
    // ends the lookup at -1 even though the third would answer.
    EXPECT_EQ(c.queries[0], first.QueryCount());
    EXPECT_EQ(c.queries[1], second.QueryCount());
    EXPECT_EQ(c.queries[2], third.QueryCount());
  }
}

TEST_F(NameLookup, NamesThatCannotBeAskedSendNothing) {
  FakeDnsServer server([](const Bytes&) { return std::optional<Bytes>(); });
  uint32_t addr = 0;
  // "a..b" has an empty label and a 70-character label exceeds the 63-byte DNS label limit, so
  // neither can be encoded; an empty or null server address is refused as well, and the fake sees
  // nothing.
  EXPECT_EQ(-1, tp_dns_query("127.0.0.1", "a..b", &addr, server.Port(), kTimeoutMs));
  EXPECT_EQ(-1, tp_dns_query("127.0.0.1", std::string(70, 'x').c_str(), &addr, server.Port(), kTimeoutMs));
  EXPECT_EQ(-1, tp_dns_query("", "cam.example", &addr, server.Port(), kTimeoutMs));
  EXPECT_EQ(-1, tp_dns_query(nullptr, "cam.example", &addr, server.Port(), kTimeoutMs));
  EXPECT_EQ(0, server.QueryCount());
}

}  // namespace
