// A recording relay between the LocalSDK client and a device: listens on the
// device's socket names in its own directory, connects each accepted client
// to the same name in the device's directory, passes the bytes through both
// ways and writes every whole message to a pcapng capture. One thread; every
// descriptor is watched with poll and a wake-up pipe, so Stop is prompt.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"
#include "probe/PcapngWriter.h"

struct TappedMessage {
  std::string socket;
  probe::PcapngWriter::Direction direction;
  LocalSdkHeader head;
};

class LocalSdkTap {
 public:
  LocalSdkTap(std::string tapDir, std::string deviceDir, std::vector<std::string> names)
      : tapDir_(std::move(tapDir)), deviceDir_(std::move(deviceDir)), names_(std::move(names)) {}
  ~LocalSdkTap() { Stop(); }

  bool Start(const std::string& capturePath, std::string* error) {
    if (!writer_.Open(capturePath)) return Fail(error, writer_.Error());
    if (pipe(wake_) != 0) return Fail(error, "pipe");
    for (const std::string& name : names_) {
      int fd = Listen(tapDir_ + "/" + name);
      if (fd < 0) return Fail(error, "cannot listen on " + name);
      listeners_.push_back({fd, name});
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  // Ends the relay and closes the capture; true when every write succeeded.
  bool Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      const char c = 1;
      // A full pipe already wakes the loop; the result needs no check.
      [[maybe_unused]] const ssize_t n = write(wake_[1], &c, 1);
      thread_.join();
    }
    for (Listener& l : listeners_) close(l.fd);
    listeners_.clear();
    for (Link& k : links_) {
      close(k.client);
      close(k.device);
    }
    links_.clear();
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    const bool ok = writer_.Close() && writeOk_;
    if (!ok && error_.empty()) error_ = writer_.Error();
    return ok;
  }

  std::vector<TappedMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t CountOn(const std::string& socket, uint16_t id) const {
    size_t n = 0;
    for (const TappedMessage& m : Messages()) n += m.socket == socket && m.head.MsgId == id;
    return n;
  }
  const std::string& Error() const { return error_; }

 private:
  struct Listener {
    int fd;
    std::string name;
  };
  // One direction of a relayed connection, cut into messages.
  struct Cutter {
    std::vector<uint8_t> pending;
  };
  struct Link {
    int client = -1, device = -1;
    std::string name;
    Cutter toDevice, toClient;
  };

  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }
  static int Listen(const std::string& path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
  static int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }
  static bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Record(const std::string& name, probe::PcapngWriter::Direction dir, Cutter& c, const uint8_t* p,
              size_t n) {
    c.pending.insert(c.pending.end(), p, p + n);
    size_t at = 0;
    while (c.pending.size() - at >= static_cast<size_t>(LOCALSDK_HEAD_LEN)) {
      const LocalSdkHeader head = LocalSdkDecodeHeader(c.pending.data() + at);
      if (!LocalSdkHeaderValid(head)) {
        // Not a message boundary: keep what is left as one record, so the
        // dissector shows the damage instead of the tap hiding it.
        Write(name, dir, head, c.pending.data() + at, c.pending.size() - at);
        at = c.pending.size();
        break;
      }
      const size_t whole = LOCALSDK_HEAD_LEN + head.DataLen;
      if (c.pending.size() - at < whole) break;
      Write(name, dir, head, c.pending.data() + at, whole);
      at += whole;
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(at));
  }
  void Write(const std::string& name, probe::PcapngWriter::Direction dir, const LocalSdkHeader& head,
             const uint8_t* p, size_t n) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t us =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    if (!writer_.Write(name, dir, us, p, n)) {
      writeOk_ = false;
      error_ = writer_.Error();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({name, dir, head});
  }

  // Relays one readable side; false when the link is finished.
  bool Pass(Link& k, bool fromClient) {
    uint8_t buf[65536];
    const int from = fromClient ? k.client : k.device;
    const ssize_t n = recv(from, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    using D = probe::PcapngWriter::Direction;
    Record(k.name, fromClient ? D::kOutbound : D::kInbound, fromClient ? k.toDevice : k.toClient, buf,
           static_cast<size_t>(n));
    return SendAll(fromClient ? k.device : k.client, buf, static_cast<size_t>(n));
  }

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      for (const Link& k : links_) {
        fds.push_back({k.client, POLLIN, 0});
        fds.push_back({k.device, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) break;
      size_t i = 1;
      for (const Listener& l : listeners_) {
        if (fds[i++].revents & POLLIN) {
          int client = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          int device = Connect(deviceDir_ + "/" + l.name);
          if (device < 0) {
            close(client);
            continue;
          }
          Link k;
          k.client = client;
          k.device = device;
          k.name = l.name;
          links_.push_back(std::move(k));
        }
      }
      // Links added above have no poll entry yet; they are served next round.
      const size_t served = (fds.size() - 1 - listeners_.size()) / 2;
      std::vector<Link> kept;
      for (size_t j = 0; j < links_.size(); ++j) {
        Link& k = links_[j];
        bool alive = true;
        if (j < served) {
          const short c = fds[1 + listeners_.size() + 2 * j].revents;
          const short d = fds[2 + listeners_.size() + 2 * j].revents;
          if (c & (POLLIN | POLLHUP | POLLERR)) alive = Pass(k, true);
          if (alive && (d & (POLLIN | POLLHUP | POLLERR))) alive = Pass(k, false);
        }
        if (alive) {
          kept.push_back(std::move(k));
        } else {
          close(k.client);
          close(k.device);
        }
      }
      links_ = std::move(kept);
    }
  }

  const std::string tapDir_, deviceDir_;
  const std::vector<std::string> names_;
  probe::PcapngWriter writer_;  // loop thread only while it runs
  bool writeOk_ = true;
  std::string error_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<Listener> listeners_;
  std::vector<Link> links_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<TappedMessage> messages_;
};
