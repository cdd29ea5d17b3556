#include "LocalSDKManage/LocalSdkTap.h"

#include <cstring>

namespace localsdk_tap_detail {

std::atomic<LocalSdkTapFn> g_Fn{nullptr};
std::atomic<void*> g_User{nullptr};

void Call(LocalSdkTapFn fn, const char* socket, LocalSdkTapDirection direction, const uint8_t* msg,
          size_t len) {
  fn(socket, direction, msg, len, g_User.load(std::memory_order_acquire));
}

}  // namespace localsdk_tap_detail

void LocalSdkSetTap(LocalSdkTapFn fn, void* user) {
  // The user value first: a message seen right after the function is set
  // already finds it.
  localsdk_tap_detail::g_User.store(user, std::memory_order_release);
  localsdk_tap_detail::g_Fn.store(fn, std::memory_order_release);
}

const char* LocalSdkSocketName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
