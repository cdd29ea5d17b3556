// How much media one packet on a transfer connection carries: a camera
// session's send buffers hold one whole packet each, so a video frame larger
// than a buffer less the packet's video header can never be sent (the session
// drops it). Tools that check a device's streams hold its frames against this.
#pragma once

#include <cstdint>

#include "platform/PlatformPacket.h"

constexpr uint32_t kTransferSendBufSize = 256000;
constexpr uint32_t kLargestTransferFrame =
    kTransferSendBufSize - static_cast<uint32_t>(platform_packet::kVideoHeaderSize);
static_assert(kTransferSendBufSize <= platform_packet::kRecvBufSize,
              "a send buffer fits the peer's receive buffer");
