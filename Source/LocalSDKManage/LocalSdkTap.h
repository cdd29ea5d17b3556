// A read-only tap on the LocalSDK connections: one function called for every
// whole message the client sends or receives, with the socket's file name and
// the direction. Diagnostic tools (camlink-probe) record the exchange with it;
// the agent never sets one, and an unset tap costs one atomic load per message.
//
// Every connection's CLocalSdkLink calls it: the control and channel
// connections and the playback manager's.
//
// Threads: the function runs on whichever thread sent the message (a caller,
// the receive thread for its replies), with that link's lock held, or on the
// receive thread for received ones; so it must be thread-safe, quick, and must
// not call back into the client. Set it before LOCALSDK_Start and clear it
// only after LOCALSDK_Stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class LocalSdkTapDirection { kSent, kReceived };

// socket: the socket file's name (".localsdk", ".localsdk3", ".localsdkten",
// ".localsdkplayback"); msg: the 20-byte header and its payload, len bytes.
typedef void (*LocalSdkTapFn)(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg,
                              size_t len, void* user);

// Null clears the tap.
void LocalSdkSetTap(LocalSdkTapFn fn, void* user);

namespace localsdk_tap_detail {
extern std::atomic<LocalSdkTapFn> g_Fn;
void Call(LocalSdkTapFn fn, const char* socket, LocalSdkTapDirection direction, const uint8_t* msg,
          size_t len);
}  // namespace localsdk_tap_detail

inline bool LocalSdkTapSet() {
  return localsdk_tap_detail::g_Fn.load(std::memory_order_acquire) != nullptr;
}

// Hands one whole message to the tap, when one is set.
inline void LocalSdkTapMessage(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg,
                               size_t len) {
  LocalSdkTapFn fn = localsdk_tap_detail::g_Fn.load(std::memory_order_acquire);
  if (fn != nullptr) localsdk_tap_detail::Call(fn, socket, direction, msg, len);
}

// The file name part of a socket path (what follows the last '/').
const char* LocalSdkSocketName(const char* path);
