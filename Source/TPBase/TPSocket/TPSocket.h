// Thin procedural layer over the BSD socket calls.
//
// Descriptors are plain ints (-1 is invalid); addresses are 16-byte IPv4
// socket addresses with port and address in network byte order. The layer
// keeps no state of its own, so every function is safe to call from any
// thread as long as threads work on distinct descriptors.
//
// The plain wrappers return the wrapped call's result unchanged and, only when
// it is -1, print a fixed message (no line end) to standard output; errno is
// left as the failed call set it.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

int tp_socket(int domain, int type, int protocol);
int tp_bind(int fd, const struct sockaddr* addr, socklen_t addrLen);
int tp_listen(int fd, int backlog);
int tp_accept(int fd, struct sockaddr* addr, socklen_t* addrLen);
int tp_connect(int fd, const struct sockaddr* addr, socklen_t addrLen);
int tp_getpeername(int fd, struct sockaddr* addr, socklen_t* addrLen);
int tp_getsockname(int fd, struct sockaddr* addr, socklen_t* addrLen);
int tp_getsockopt(int fd, int level, int name, void* value, socklen_t* valueLen);
int tp_setsockopt(int fd, int level, int name, const void* value, socklen_t valueLen);
int tp_shutdown(int fd, int how);
int tp_selectfd(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout);

/// Closes the descriptor; prints nothing.
int tp_close(int fd);
/// Closes *fd and sets it to -1. A null pointer or an already invalid
/// descriptor is left alone and gives -1.
int tp_closesocket(int* fd);

/// Enables TCP_NODELAY. 0, or -1 after printing "error setsockopt nodelay".
int tp_set_nodelay(int fd);
/// on != 0 adds O_NONBLOCK to the status flags; on == 0 writes 0 as the whole
/// flag word (every status flag is cleared). 0 on success, -1 on failure.
int tp_set_nonblock(int on, int fd);

/// Sends all len bytes. Returns len when everything went out, the count sent
/// so far when the peer accepted nothing (send returned 0), or -1 on error
/// (reported with perror("send")). On a non-blocking descriptor whose buffer
/// is full it waits for writability instead of spinning, and never gives up.
int tp_send_all(int fd, const void* buf, int len);
/// Sends all len bytes as datagrams to `to`. len on success, -1 on error.
int tp_sendto_all(int fd, const void* buf, int len, const struct sockaddr* to, int toLen);
/// Receives one datagram (or stream chunk) of at most len bytes. With a
/// non-zero timeoutMs it first waits for readability and returns 0 when
/// nothing arrived in time. Datagrams from any sender are accepted; host and
/// port only preset the sender-address buffer.
int tp_recvfrom(int fd, const char* host, int port, void* buf, int len, int timeoutMs);

/// Unbound, unconnected UDP socket plus the address of host:port (dotted IPv4).
int tp_udp_open(const char* host, int port, struct sockaddr* addrOut, int* addrLenOut);
/// UDP socket connected to host:port (dotted IPv4).
int tp_udp_connect(const char* host, int port);
/// UDP socket bound to the wildcard address and port, with SO_REUSEADDR.
int tp_udp_bind(int port);
/// Sets IP_MULTICAST_LOOP to the one-byte value `on`.
int tp_set_multicast_loop(int fd, char on);

/// Where the name lookup finds its name servers and how it asks them.
/// Tests point these at a temporary file and a loopback port.
struct TPResolverConfig {
  const char* resolvConfPath = "/etc/resolv.conf";
  int port = 53;
  int timeoutMs = 3000;
};

/// Resolves an IPv4 host name. Dotted IPv4 text is converted without any
/// query; other names are asked of the first two "nameserver" lines of
/// /etc/resolv.conf. Stores the address (network byte order) in *addrOut and
/// returns 0, or returns -1.
int tp_gethostbyname(const char* host, uint32_t* addrOut);
/// Same, with the name-server file, port and answer time-out injected.
int tp_gethostbyname_cfg(const char* host, uint32_t* addrOut, const TPResolverConfig& config);
/// One A query for host to the name server at dotted IPv4 text `server`.
/// 0 with *addrOut set, or -1.
int tp_dns_query(const char* server, const char* host, uint32_t* addrOut, int port = 53,
                 int timeoutMs = 3000);
