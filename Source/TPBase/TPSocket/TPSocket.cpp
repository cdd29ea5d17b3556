/*
 * Implements the socket layer. Most calls pass straight through Reported, which prints a fixed
 * message on -1 while keeping errno. The send loops handle partial writes, interrupts and full
 * buffers. tp_recvfrom can wait with select before reading. The UDP helpers build a socket, fill
 * its address with MakeAddress and close it again on any failure, so the caller gets either a
 * usable descriptor or -1.
 */
#include "TPBase/TPSocket/TPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Printed in the send loop's warnings in place of a source file name.
const char* const kModule = "Source/TPBase/TPSocket/TPSocket";

// errno is saved across printf, which may change it, so callers of the wrappers still see the
// wrapped call's error.
int Reported(int result, const char* message) {
  if (result == -1) {
    const int saved = errno;
    printf("%s", message);
    errno = saved;
  }
  return result;
}

// Dotted IPv4 text and port to an address; false when the text is not one.
bool MakeAddress(const char* host, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  // Family and port are set before the check, so on false `out` still holds them; tp_recvfrom
  // relies on this when it falls back to the wildcard address.
  return host != nullptr && inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

// Blocks until fd can take more bytes. The send loop uses it instead of
// retrying a would-block send at once, which would burn a core while the peer
// is slow. Interrupted waits simply return; the caller retries the send.
void WaitWritable(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  poll(&p, 1, -1);
}

}  // namespace

int tp_socket(int domain, int type, int protocol) {
  return Reported(socket(domain, type, protocol), "socket error");
}

int tp_bind(int fd, const struct sockaddr* addr, socklen_t addrLen) {
  return Reported(bind(fd, addr, addrLen), "bind error");
}

int tp_listen(int fd, int backlog) {
  return Reported(listen(fd, backlog), "listen error");
}

int tp_accept(int fd, struct sockaddr* addr, socklen_t* addrLen) {
  return Reported(accept(fd, addr, addrLen), "accept error");
}

int tp_connect(int fd, const struct sockaddr* addr, socklen_t addrLen) {
  return Reported(connect(fd, addr, addrLen), "connect error");
}

int tp_getpeername(int fd, struct sockaddr* addr, socklen_t* addrLen) {
  return Reported(getpeername(fd, addr, addrLen), "getpeername error");
}

int tp_getsockname(int fd, struct sockaddr* addr, socklen_t* addrLen) {
  return Reported(getsockname(fd, addr, addrLen), "getsockname error");
}

int tp_getsockopt(int fd, int level, int name, void* value, socklen_t* valueLen) {
  return Reported(getsockopt(fd, level, name, value, valueLen), "getsockopt error");
}

int tp_setsockopt(int fd, int level, int name, const void* value, socklen_t valueLen) {
  return Reported(setsockopt(fd, level, name, value, valueLen), "setsockopt error");
}

int tp_shutdown(int fd, int how) {
  return Reported(shutdown(fd, how), "shutdown error");
}

int tp_selectfd(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout) {
  return Reported(select(nfds, readSet, writeSet, errorSet, timeout), "select error");
}

int tp_close(int fd) {
  return close(fd);
}

int tp_closesocket(int* fd) {
  // Resetting *fd to -1 makes a second call a no-op that returns -1, instead of closing a
  // descriptor number that may have been reused.
  if (fd == nullptr || *fd < 0) return -1;
  const int result = close(*fd);
  *fd = -1;
  return result;
}

int tp_set_nodelay(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1) {
    printf("error setsockopt nodelay");
    return -1;
  }
  return 0;
}

int tp_set_nonblock(int on, int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    printf("fcntl(F_GETFL, O_NONBLOCK)");
    return -1;
  }
  if (on != 0) {
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
      printf("fcntl(F_SETFL, O_NONBLOCK)");
      return -1;
    }
  } else if (fcntl(fd, F_SETFL, 0) == -1) {
    printf("fcntl(F_SETFL, 0)");
    return -1;
  }
  return 0;
}

int tp_send_all(int fd, const void* buf, int len) {
  // A null buffer is accepted only with len 0, which sends nothing and returns 0.
  if (len < 0 || (buf == nullptr && len > 0)) return -1;
  const char* p = static_cast<const char*>(buf);
  int sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL: a vanished peer is an error result, not a process-killing signal.
    const ssize_t n = send(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n < 0) {
      // The send buffer is full on a non-blocking socket, so it waits with poll and then retries
      // from the same offset.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitWritable(fd);
        continue;
      }
      if (errno == EINTR) {
        // Nothing was sent, so the same chunk is retried after a warning that carries the module
        // name and a fixed code.
        printf("-W-%s(%d)\n", kModule, 418);
        continue;
      }
      perror("send");
      return -1;
    }
    // The peer accepted nothing, so the partial count is returned; for example, 100 of 300 bytes
    // gives 100, and callers must compare the result with len.
    if (n == 0) {
      printf("-W-%s(%d)\n", kModule, 428);
      return sent;
    }
    sent += static_cast<int>(n);
  }
  return sent;
}

int tp_sendto_all(int fd, const void* buf, int len, const struct sockaddr* to, int toLen) {
  if (buf == nullptr || to == nullptr || len < 0 || toLen < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  int sent = 0;
  while (sent < len) {
    const ssize_t n = sendto(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL, to,
                             static_cast<socklen_t>(toLen));
    // An interrupted sendto is retried. Any other failure, or a zero-byte send, ends with -1 even
    // if earlier chunks went out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      perror("send");
      return -1;
    }
    sent += static_cast<int>(n);
  }
  return len;
}

int tp_recvfrom(int fd, const char* host, int port, void* buf, int len, int timeoutMs) {
  if (buf == nullptr || len < 0) return -1;
  sockaddr_in from{};
  // A null or non-numeric host leaves the wildcard address; `from` is only a buffer that recvfrom
  // overwrites with the real sender.
  if (!MakeAddress(host, port, &from)) from.sin_addr.s_addr = htonl(INADDR_ANY);

  // A timeoutMs of 0 skips select and reads at once, which blocks on a blocking descriptor.
  if (timeoutMs != 0) {
    // An fd_set holds FD_SETSIZE bits; setting a higher descriptor would write
    // past it, so such a descriptor is refused like a failed select.
    int ready = -1;
    if (fd >= 0 && fd < FD_SETSIZE) {
      fd_set readSet;
      FD_ZERO(&readSet);
      FD_SET(fd, &readSet);
      timeval tv{};
      // For example, 2500 ms becomes 2 s and 500000 µs.
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = (timeoutMs % 1000) * 1000;
      ready = tp_selectfd(fd + 1, &readSet, nullptr, nullptr, &tv);
    } else {
      errno = EBADF;
      printf("select error");
    }
    // select returned 0, meaning the time-out passed and nothing was read.
    if (ready == 0) return 0;
    if (ready < 0) {
      perror("tp_select");
      return ready;
    }
  }
  socklen_t fromLen = sizeof(from);
  return static_cast<int>(
      recvfrom(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
}

int tp_udp_open(const char* host, int port, struct sockaddr* addrOut, int* addrLenOut) {
  int fd = tp_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  // A null addrOut fails just like a bad address, and the fresh socket is closed before returning.
  if (!MakeAddress(host, port, &addr) || addrOut == nullptr) {
    tp_closesocket(&fd);
    return -1;
  }
  std::memcpy(addrOut, &addr, sizeof(addr));
  // addrLenOut is optional; when given, it receives 16, the size of an IPv4 address.
  if (addrLenOut != nullptr) *addrLenOut = sizeof(addr);
  return fd;
}

int tp_udp_connect(const char* host, int port) {
  int fd = tp_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  if (!MakeAddress(host, port, &addr) ||
      tp_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == -1) {
    tp_closesocket(&fd);
    return -1;
  }
  return fd;
}

int tp_udp_bind(int port) {
  int fd = tp_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR must be set before bind to affect it. Either failure closes the socket.
  if (tp_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1 ||
      tp_bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == -1) {
    tp_closesocket(&fd);
    return -1;
  }
  return fd;
}

int tp_set_multicast_loop(int fd, char on) {
  // The option value is passed as a single byte, since sizeof(on) is 1.
  return tp_setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
}
