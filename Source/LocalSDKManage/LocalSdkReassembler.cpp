/*
 * Copies each incoming span into the fixed buffer in pieces that fit. After each piece it delivers
 * every complete message from the front, then moves the partial remainder to the start.
 */
#include "LocalSDKManage/LocalSdkReassembler.h"

#include <algorithm>
#include <cstring>

void CLocalSdkReassembler::Feed(const uint8_t* data, size_t len, ILocalSdkMessageSink& sink) {
  while (len > 0) {
    size_t take = std::min(len, m_Capacity - m_Fill);
    if (take == 0) {  // only with a buffer smaller than a header: nothing can ever fit
      m_Fill = 0;
      sink.OnCorrupt();
      return;
    }
    std::memcpy(m_Buf + m_Fill, data, take);
    m_Fill += take;
    data += take;
    len -= take;
    Drain(sink);
  }
}

void CLocalSdkReassembler::Drain(ILocalSdkMessageSink& sink) {
  size_t pos = 0;
  while (m_Fill - pos >= static_cast<size_t>(LOCALSDK_HEAD_LEN)) {
    LocalSdkHeader head = LocalSdkDecodeHeader(m_Buf + pos);
    size_t need = LOCALSDK_HEAD_LEN + static_cast<size_t>(head.DataLen);
    // A length larger than the buffer could never be completed and would stall the stream for
    // good.
    if (!LocalSdkHeaderValid(head) || need > m_Capacity) {
      m_Fill = 0;
      sink.OnCorrupt();
      return;
    }
    if (m_Fill - pos < need) break;
    sink.OnMessage(head, m_Buf + pos, need);
    pos += need;
  }
  if (pos > 0) {
    // Example: with m_Fill 50 and one 30-byte message delivered, pos is 30 and the 20 leftover
    // bytes move to offset 0.
    std::memmove(m_Buf, m_Buf + pos, m_Fill - pos);
    m_Fill -= pos;
  }
}
