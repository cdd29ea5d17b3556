#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The probe a LAN client broadcasts to find devices.
extern const char kLanSearchProbe[];

// Where the responder listens and where it sends its reply. The defaults are
// the product's; tests point both at loopback.
struct LanSearchConfig {
  uint16_t listenPort = 48000;
  const char* listenAddr = "0.0.0.0";
  const char* replyAddr = "255.255.255.255";
  uint16_t replyPort = 48000;
  // When >= 0, the responder also watches this descriptor and returns -1 once
  // it becomes readable: the way tests end a responder. The agent never stops it.
  int stopFd = -1;
};

// True when a received datagram is the probe: compared as a NUL-terminated
// text, so bytes after a first NUL do not matter and anything else does.
bool IsLanSearchProbe(const char* data, size_t len);

// Formats the discovery reply into buf (no terminating NUL counted) and returns
// its length. Identity values are cut to their largest legitimate length
// (identifier 17, the whole device field; address 15 characters), so the
// reply always fits.
size_t BuildLanSearchReply(const std::string& devId, int channelCount, const std::string& devIp, char* buf,
                           size_t size);

// Thread body of the discovery responder. arg is a LanSearchConfig* or null for
// the product defaults. Runs until a socket operation fails, then returns -1
// with its socket closed, so a restart can bind the port again.
int LanSearchProc(void* arg);
