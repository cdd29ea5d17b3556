#include "support/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Namespaces need CAP_SYS_ADMIN. Without it, a new user namespace (where the
// kernel allows unprivileged ones) grants it over namespaces made from
// there, with the caller's own ids mapped to root inside.
bool Unshare(int flags) {
  if (unshare(flags) == 0) return true;
  if (errno != EPERM || geteuid() == 0) return false;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return false;
  return unshare(flags) == 0;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (!Unshare(CLONE_NEWNET)) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  close(fd);
  return up;
}

bool BindInPrivateMounts(const std::string& source, const std::string& target) {
  if (!Unshare(CLONE_NEWNS)) return false;
  // A new mount namespace copies the host's propagation: with / shared, the
  // bind below would appear on the host too. Private first, recursively.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
