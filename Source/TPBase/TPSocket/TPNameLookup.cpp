// Stand-alone IPv4 name lookup: reads the name servers from a resolv.conf
// style file and asks them with its own A query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "TPBase/TPSocket/TPDnsMessage.h"
#include "TPBase/TPSocket/TPSocket.h"

namespace {

constexpr int kLineSize = 128;  // a line is read up to 127 characters
constexpr int kDefaultTimeoutMs = 3000;

uint16_t NextQueryId() {
  static std::mutex mutex;
  static std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint32_t>(getpid()) << 16)));
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint16_t>(generator() & 0xFFFF);
}

// Reads one line into line (at most kLineSize - 1 characters). The rest of an
// overlong line is consumed so that the next call really reads the next line.
bool ReadLine(FILE* file, char* line) {
  if (fgets(line, kLineSize, file) == nullptr) return false;
  if (std::strchr(line, '\n') == nullptr) {
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

void ScanServer(const char* line, char* server) {
  server[0] = '\0';
  if (sscanf(line, "nameserver %127s", server) != 1) server[0] = '\0';
}

}  // namespace

int tp_dns_query(const char* server, const char* host, uint32_t* addrOut, int port, int timeoutMs) {
  if (host == nullptr || addrOut == nullptr) return -1;
  sockaddr_in to{};
  int toLen = 0;
  int fd = tp_udp_open(server, port, reinterpret_cast<sockaddr*>(&to), &toLen);
  if (fd < 0) return -1;
  // Connecting lets the kernel drop datagrams from anyone but the server.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == -1) {
    tp_closesocket(&fd);
    return -1;
  }

  uint8_t buf[kTpDnsMaxMessage] = {};
  const uint16_t id = NextQueryId();
  const int queryLen = tp_dns_build_query(buf, sizeof(buf), id, host);
  if (queryLen < 0 ||
      tp_sendto_all(fd, buf, queryLen, reinterpret_cast<const sockaddr*>(&to), toLen) != queryLen) {
    tp_closesocket(&fd);
    return -1;
  }

  std::memset(buf, 0, sizeof(buf));
  const int received = tp_recvfrom(fd, server, port, buf, static_cast<int>(sizeof(buf)),
                                   timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs);
  int result = -1;
  if (received > 0) result = tp_dns_parse_answer(buf, static_cast<size_t>(received), id, addrOut);
  tp_closesocket(&fd);
  return result;
}

int tp_gethostbyname_cfg(const char* host, uint32_t* addrOut, const TPResolverConfig& config) {
  if (host == nullptr || addrOut == nullptr) return -1;
  in_addr numeric{};
  if (inet_pton(AF_INET, host, &numeric) == 1) {
    *addrOut = numeric.s_addr;
    return 0;
  }

  const char* path = config.resolvConfPath != nullptr ? config.resolvConfPath : "";
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    printf("open %s fail\n", path);
    return -1;
  }
  char line[kLineSize];
  char first[kLineSize] = {};
  char second[kLineSize] = {};
  if (ReadLine(file, line)) {
    ScanServer(line, first);
    if (ReadLine(file, line)) ScanServer(line, second);
  }
  fclose(file);

  if (tp_dns_query(first, host, addrOut, config.port, config.timeoutMs) != 0)
    return tp_dns_query(second, host, addrOut, config.port, config.timeoutMs);
  return 0;
}

int tp_gethostbyname(const char* host, uint32_t* addrOut) {
  return tp_gethostbyname_cfg(host, addrOut, TPResolverConfig{});
}
