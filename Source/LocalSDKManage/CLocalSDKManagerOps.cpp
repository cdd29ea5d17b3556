// CLocalSDKManager: the operations with logic of their own and the
// hand-written rows of the catalogue.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkGeneration.h"

namespace {

// Returns the catalogue row by reference. ReadSerial and WriteSerial need other message ids, so
// they copy the row before changing it and the shared table stays unchanged.
const SdkOp& Op(LocalSdkOpIndex index) {
  return kLocalSdkOps[index];
}

// Reads four bytes as a little-endian signed word whatever the host order, with no alignment
// needed: 05 00 00 00 gives 5, and FF FF FF FF gives -1.
int32_t GetLe32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// Inverse of GetLe32, lowest byte first: 300 is written as 2C 01 00 00.
void PutLe32(void* p, int32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// GetVersion compares these with the first three characters of __DATE__; the index plus one is the
// month number.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The length of a serial transfer travels in one byte, so WriteSerial refuses more than this and
// ReadSerial never asks for more.
constexpr int kMaxSerialLen = 255;
constexpr size_t kSnapshotPathLen = 256;
constexpr size_t kSmsRecordLen = 1024;
// SetOSDDotMatrixV2 refuses any payload shorter than this head.
constexpr size_t kDotMatrixHeadLen = 8;
constexpr size_t kFrameIndexRecordLen = 200;
constexpr size_t kFindFileCondLen = 72;
constexpr size_t kFindFileV2CondLen = 92;
// A word index, not a byte count: FindFileV2 writes the list capacity at byte offset 4 * 20 = 80
// of the 92-byte condition.
constexpr size_t kFindFileV2CapacityWord = 20;
constexpr size_t kNetworkSettingLen = 144;
// Byte offset in the 144-byte network setting where GetRtspUrl reads the four address bytes.
constexpr size_t kNetworkAddressOffset = 64;
constexpr size_t kPasswordLen = 32;

}  // namespace

// ---------------------------------------------------------------- device information

int CLocalSDKManager::GetDevInfo(LOCALSDK_DEVICE_INFO_V2* out) {
  if (out == nullptr) return LOCALSDK_ERR_ARG;
  int rc = 0;
  // Device info is fetched once and cached in m_DevInfo. A video channel count of zero marks the
  // cache as empty, so a device that answers with zero channels is asked again on every call.
  if (m_DevInfo.VideoChnNum == 0) {
    const SdkOp& op = Op(OP_GetDevInfo);
    LOCALSDK_DEVICE_INFO_V2 fresh;
    std::memset(&fresh, 0, sizeof(fresh));
    rc = Request(op, 0, 0, nullptr, 0, &fresh, sizeof(fresh), -1, op.waitMs);
    // A time-out returns at once and leaves *out untouched. Any other failure still copies the
    // cached info, which may be all zero, and returns the error.
    if (rc == LOCALSDK_ERR_TIMEOUT) return rc;
    if (rc == 0) m_DevInfo = fresh;
    // The live stream manager needs the channel count; start it once it is known.
    if (!m_LiveStarted && m_DevInfo.VideoChnNum > 0) {
      // The flag is set before the sink starts, so the sink is started once per manager however
      // many calls see a non-zero channel count.
      m_LiveStarted = true;
      LocalSdkLiveStreamSink().Start(m_DevInfo.VideoChnNum);
    }
  }
  *out = m_DevInfo;
  printf("\n=========m_DevInfo.maxchnum[%d]==========\n", m_DevInfo.maxchnum);
  // A device reporting 64 sets the global to 1; no branch in this method sets it back.
  if (m_DevInfo.maxchnum == 64) g_LocalVersions = 1;
  return rc;
}

// ---------------------------------------------------------------- live streams

int CLocalSDKManager::StartRealPlay(int channel, int stream, RealPlayDataCallback cb, void* user,
                                    RealPlayHandle* handle) {
  // Bounded before any table is touched. Streams 2..4 have no live slot of
  // their own (slot = channel * 2 + stream), so only 0 and 1 are accepted.
  if (handle == nullptr || channel < 0 || channel >= LOCALSDK_MAX_CHANNELS ||
      channel >= m_DevInfo.VideoChnNum || stream < 0 || stream > 1) {
    return LOCALSDK_ERR_ARG;
  }
  // Asked first, but its answer matters only when the sink cannot attach the consumer to a stream
  // it already has.
  const bool reachable = EnsureChannel(channel);
  ILiveStreamSink& live = LocalSdkLiveStreamSink();
  // A true result ends the call with 0, and no start request goes to the device.
  if (live.AddCallback(channel, stream, cb, user, handle)) return 0;
  if (!reachable) {
    // The device application is away (restarting) or does not serve the
    // channel yet. Nothing is started now, but the consumer is kept, so the
    // stream counts as open and the restart worker starts it once the
    // channel's socket answers; otherwise this camera would never see video.
    printf("LocalSDK: channel %d not reachable, its live stream starts when it is\n", channel);
    live.AddStream(channel, stream, cb, user, handle);
    NoteLoss(channel);
    return 0;
  }
  // Reached only when the channel answers and the sink had nothing to attach to. On any error
  // other than a time-out, nothing is registered and the error goes back.
  const SdkOp& op = Op(OP_StartRealPlay);
  int rc = Request(op, static_cast<uint8_t>(channel), static_cast<uint8_t>(stream), nullptr, 0, nullptr, 0,
                   -1, op.waitMs);
  if (rc == 0) {
    live.AddStream(channel, stream, cb, user, handle);
  } else if (rc == LOCALSDK_ERR_TIMEOUT) {
    // No answer: the device may have started the stream all the same, and if
    // not, the restart worker asks again.
    live.AddStream(channel, stream, cb, user, handle);
    NoteLoss(channel);
  }
  // A time-out still reaches the caller as an error, even though the consumer stays registered and
  // the stream counts as open.
  return rc;
}

int CLocalSDKManager::StopRealPlay(RealPlayHandle handle, RealPlayDataCallback cb, void* user) {
  int channel = 0;
  int stream = 0;
  // The sink reports the channel and stream of the removed consumer. Any result other than 1 ends
  // the call with 0, and no stop request goes out.
  if (LocalSdkLiveStreamSink().RemoveCallback(handle, cb, user, &channel, &stream) != 1) return 0;
  // These values come from the sink, not the caller, and are range-checked again before each is
  // narrowed to one byte.
  if (channel < 0 || channel >= LOCALSDK_MAX_CHANNELS || stream < 0 || stream > 1) return LOCALSDK_ERR_ARG;
  const SdkOp& op = Op(OP_StopRealPlay);
  return Request(op, static_cast<uint8_t>(channel), static_cast<uint8_t>(stream), nullptr, 0, nullptr, 0, -1,
                 op.waitMs);
}

// ---------------------------------------------------------------- texts

int CLocalSDKManager::GetVersion(char* buf, int size) {
  // 32 bytes hold the whole text: 8 for the version, 10 for the date, 8 for the time, two spaces
  // and a terminator make 29.
  if (buf == nullptr || size < 32) return LOCALSDK_ERR_ARG;
  const char* date = __DATE__;  // "Mmm dd yyyy"
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    // All twelve names are compared. Since they differ, at most one matches, and month stays 0 if
    // none does.
    if (strncmp(date, kMonths[i], 3) == 0) month = i + 1;
  }
  if (month == 0) return LOCALSDK_ERR_ARG;
  // The day field of __DATE__ is space-padded for single digits; atoi skips the leading space, so
  // " 5" gives 5.
  int day = atoi(date + 4);
  char ymd[32];  // room for any int the compiler may assume day to be
  // The year is the four characters at offset 7, copied as they are; month and day are zero-padded
  // to two digits.
  snprintf(ymd, sizeof(ymd), "%.4s-%02d-%02d", date + 7, month, day);
  snprintf(buf, static_cast<size_t>(size), "%s %s %s", "V1.0.0.1", ymd, __TIME__);
  return 0;
}

int CLocalSDKManager::GetRtspUrl(int channel, int stream, char* buf, int size) {
  if (buf == nullptr || size <= 0) return LOCALSDK_ERR_ARG;
  // GetNetworkSetting fills this; only the four bytes at offset 64 are used below.
  uint8_t net[kNetworkSettingLen] = {};
  int rc = GetNetworkSetting(net);
  if (rc != 0) {
    printf("\n__GetNetworkSetting_%d___\n", rc);
    return rc;
  }
  char user[kPasswordLen] = "admin";
  rc = GetPassWord(user);
  if (rc != 0) {
    printf("\n__GetPassWord_%d___\n", rc);
    return rc;
  }
  char password[kPasswordLen + 1];
  // The device's password field is 32 bytes; the copy goes into 33 so a field using all 32 still
  // has room for a terminator.
  LocalSdkCopyText(password, sizeof(password), user, kPasswordLen);
  const uint8_t* ip = net + kNetworkAddressOffset;
  char address[16];
  // 16 bytes hold the longest dotted address, 15 characters plus the terminator.
  snprintf(address, sizeof(address), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  // The user name in the URL is fixed text; only the password comes from the device.
  snprintf(buf, static_cast<size_t>(size),
           "rtsp://%s/user=admin_password=%s_channel=%d_stream=%d.sdp?real_stream", address, password,
           channel, stream);
  return 0;
}

int CLocalSDKManager::CatchJPGPic(int channel, void* buf, int size, int* len) {
  if (buf == nullptr || len == nullptr || size < 0 || CheckChannel(CH_COUNT, channel) != 0)
    return LOCALSDK_ERR_ARG;
  // The device is sent this whole zero-filled 256-byte field, naming the file it is to write the
  // snapshot to.
  char path[kSnapshotPathLen] = {};
  std::string file = m_DeviceDir + "/tmp.jpg";
  // Paths of 256 characters or more are refused, so at least one zero byte remains to end the
  // path.
  if (file.size() >= sizeof(path)) return LOCALSDK_ERR_ARG;
  std::memcpy(path, file.c_str(), file.size());
  const SdkOp& op = Op(OP_CatchJPGPic);
  int rc = Request(op, static_cast<uint8_t>(channel), 0, path, sizeof(path), nullptr, 0, -1, op.waitMs);
  if (rc != 0) return rc;
  // The device wrote the picture to this file before answering; it is read back in one piece.
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return LOCALSDK_ERR_FILE;
  struct stat st;
  // A file larger than the caller's buffer fails the call rather than being cut short. With size
  // 0, only an empty file passes.
  if (fstat(fileno(f), &st) != 0 || st.st_size > size) {
    fclose(f);
    return LOCALSDK_ERR_FILE;
  }
  size_t n = fread(buf, 1, static_cast<size_t>(st.st_size), f);
  fclose(f);
  *len = static_cast<int>(n);
  return 0;
}

// ---------------------------------------------------------------- caller-sized payloads

int CLocalSDKManager::SendSMS(const void* data, int len) {
  const SdkOp& op = Op(OP_SendSMS);
  // Anything shorter than one 1024-byte record is refused; a longer buffer is sent at its full
  // length.
  if (data == nullptr || len < static_cast<int>(kSmsRecordLen)) return LOCALSDK_ERR_ARG;
  return Request(op, 0, 0, data, static_cast<size_t>(len), nullptr, 0, -1, op.waitMs);
}

int CLocalSDKManager::SetOSDDotMatrixV2(int channel, const void* data, int len) {
  const SdkOp& op = Op(OP_SetOSDDotMatrixV2);
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  // The payload must at least hold the 8-byte head; the rest is sent as given.
  if (data == nullptr || len < static_cast<int>(kDotMatrixHeadLen)) return LOCALSDK_ERR_ARG;
  return Request(op, static_cast<uint8_t>(channel), 0, data, static_cast<size_t>(len), nullptr, 0, -1,
                 op.waitMs);
}

int CLocalSDKManager::SetPTZConfigData(int channel, const void* data, int len) {
  const SdkOp& op = Op(OP_SetPTZConfigData);
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  if (data == nullptr || len <= 0) return LOCALSDK_ERR_ARG;
  return Request(op, static_cast<uint8_t>(channel), 0, data, static_cast<size_t>(len), nullptr, 0, -1,
                 op.waitMs);
}

int CLocalSDKManager::SetTimeSyn(const void* entries, int count) {
  const SdkOp& op = Op(OP_SetTimeSyn);
  // Each entry is 4 bytes. The cap keeps count * 4 within LOCALSDK_MAX_DATA_LEN, so the product
  // cannot overflow.
  if (entries == nullptr || count <= 0 || count > static_cast<int>(LOCALSDK_MAX_DATA_LEN / 4)) {
    return LOCALSDK_ERR_ARG;
  }
  return Request(op, 0, 0, entries, static_cast<size_t>(count) * 4, nullptr, 0, -1, op.waitMs);
}

int CLocalSDKManager::GetCamName(int channel, char* buf, int size) {
  const SdkOp& op = Op(OP_GetCamName);
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  if (buf == nullptr || size <= 0) return LOCALSDK_ERR_ARG;
  // The answer's length is the device's; the copy stops at the caller's size.
  return Request(op, static_cast<uint8_t>(channel), 0, nullptr, 0, buf, static_cast<size_t>(size), -1,
                 op.waitMs);
}

// ---------------------------------------------------------------- serial ports and GPS

int CLocalSDKManager::ReadSerial(const SdkOp& row, uint16_t msgId, void* buf, int maxLen) {
  // The request goes out in a copy of the row, with msgId as the request id and msgId + 1 as the
  // answer id (for example, 100 asks and 101 answers). The request carries one byte: the largest
  // count wanted.
  if (buf == nullptr || maxLen <= 0) return LOCALSDK_ERR_ARG;
  SdkOp op = row;
  op.req = msgId;
  op.rsp = static_cast<uint16_t>(msgId + 1);
  // A 1000-byte buffer asks for 255 bytes and a 10-byte one asks for 10, while the answer may fill
  // up to maxLen.
  uint8_t want = static_cast<uint8_t>(std::min(maxLen, kMaxSerialLen));
  return Request(op, 0, 0, &want, 1, buf, static_cast<size_t>(maxLen), -1, op.waitMs);
}

int CLocalSDKManager::WriteSerial(const SdkOp& row, uint16_t msgId, const void* data, int len) {
  // Zero bytes are allowed; the payload is then just the length byte.
  if (data == nullptr || len < 0 || len > kMaxSerialLen) return LOCALSDK_ERR_ARG;
  SdkOp op = row;
  op.req = msgId;
  op.rsp = static_cast<uint16_t>(msgId + 1);
  // One length byte followed by up to 255 data bytes, 256 in all.
  uint8_t payload[1 + kMaxSerialLen];
  payload[0] = static_cast<uint8_t>(len);
  std::memcpy(payload + 1, data, static_cast<size_t>(len));
  return Request(op, 0, 0, payload, static_cast<size_t>(len) + 1, nullptr, 0, -1, op.waitMs);
}

int CLocalSDKManager::SerialRead(int msgId, void* buf, int maxLen) {
  // Capped at 0xFFFE so that the answer id msgId + 1 still fits in 16 bits.
  if (msgId < 0 || msgId > 0xFFFE) return LOCALSDK_ERR_ARG;
  return ReadSerial(Op(OP_SerialRead), static_cast<uint16_t>(msgId), buf, maxLen);
}
int CLocalSDKManager::RS485Read(void* buf, int maxLen) {
  // The row's own request id is passed as msgId, so the answer expected is that id plus one,
  // whatever the row's answer field holds.
  return ReadSerial(Op(OP_RS485Read), Op(OP_RS485Read).req, buf, maxLen);
}
int CLocalSDKManager::RS232Read(void* buf, int maxLen) {
  return ReadSerial(Op(OP_RS232Read), Op(OP_RS232Read).req, buf, maxLen);
}
int CLocalSDKManager::SerialWrite(int msgId, const void* data, int len) {
  if (msgId < 0 || msgId > 0xFFFE) return LOCALSDK_ERR_ARG;
  return WriteSerial(Op(OP_SerialWrite), static_cast<uint16_t>(msgId), data, len);
}
int CLocalSDKManager::RS485Write(const void* data, int len) {
  return WriteSerial(Op(OP_RS485Write), Op(OP_RS485Write).req, data, len);
}
int CLocalSDKManager::RS232Write(const void* data, int len) {
  return WriteSerial(Op(OP_RS232Write), Op(OP_RS232Write).req, data, len);
}

// The function is stored under its own lock before the request goes out, and a stop clears it
// before its request. The slot keeps the new value even when the request fails.
int CLocalSDKManager::SetSerialCallback(CMutex& lock, LocalSdkSerialDataCallback& slot,
                                        LocalSdkSerialDataCallback fn, const SdkOp& op) {
  {
    CGuard guard(lock);
    slot = fn;
  }
  return Execute(op, 0, nullptr, nullptr);
}

int CLocalSDKManager::RS485CommStart(LocalSdkSerialDataCallback fn) {
  return SetSerialCallback(m_RS485Lock, m_RS485, fn, Op(OP_RS485CommStart));
}
int CLocalSDKManager::RS485CommStop() {
  return SetSerialCallback(m_RS485Lock, m_RS485, nullptr, Op(OP_RS485CommStop));
}
int CLocalSDKManager::RS232CommStart(LocalSdkSerialDataCallback fn) {
  return SetSerialCallback(m_RS232Lock, m_RS232, fn, Op(OP_RS232CommStart));
}
int CLocalSDKManager::RS232CommStop() {
  return SetSerialCallback(m_RS232Lock, m_RS232, nullptr, Op(OP_RS232CommStop));
}
int CLocalSDKManager::GPSCommStart(LocalSdkSerialDataCallback fn) {
  return SetSerialCallback(m_GPSLock, m_GPS, fn, Op(OP_GPSCommStart));
}
int CLocalSDKManager::GPSCommStop() {
  return SetSerialCallback(m_GPSLock, m_GPS, nullptr, Op(OP_GPSCommStop));
}

// ---------------------------------------------------------------- voice

int CLocalSDKManager::VoiceCommStart(LocalSdkVoiceDataCallback fn, void* user) {
  {
    // Function and user pointer change together under m_VoiceLock. As with the serial callbacks,
    // they are set before the request and kept whatever it returns.
    CGuard guard(m_VoiceLock);
    m_Voice = fn;
    m_VoiceUser = user;
  }
  return Execute(Op(OP_VoiceCommStart), 0, nullptr, nullptr);
}

int CLocalSDKManager::VoiceCommStop() {
  {
    CGuard guard(m_VoiceLock);
    m_Voice = nullptr;
    m_VoiceUser = nullptr;
  }
  return Execute(Op(OP_VoiceCommStop), 0, nullptr, nullptr);
}

int CLocalSDKManager::SendVoiceData(const void* data, int len) {
  {
    CGuard guard(m_VoiceLock);
    // Only a registered voice function counts as started; the check takes the lock, but the send
    // below does not.
    if (m_Voice == nullptr) return LOCALSDK_ERR_NOT_STARTED;
  }
  if (data == nullptr || len <= 0 || len > static_cast<int>(LOCALSDK_MAX_DATA_LEN)) return LOCALSDK_ERR_ARG;
  // Sent without waiting for an answer; the send's outcome is not checked and the call returns 0.
  SendMessage(Op(OP_SendVoiceData).req, 0, 0, data, static_cast<size_t>(len));
  return 0;
}

// ---------------------------------------------------------------- recorded files

int CLocalSDKManager::GetFrameIndexsByName(const void* rec200, const char* name) {
  if (rec200 == nullptr || name == nullptr) return LOCALSDK_ERR_ARG;
  // strnlen bounds the scan of a name that has no terminator; nameLen adds one byte for the
  // terminator.
  size_t nameLen = strnlen(name, LOCALSDK_MAX_DATA_LEN) + 1;
  if (kFrameIndexRecordLen + nameLen > LOCALSDK_MAX_DATA_LEN) return LOCALSDK_ERR_ARG;
  // The buffer is zero-filled and the name is copied without its terminator, so the last byte
  // stays 0: a 6-character name makes a 207-byte payload.
  std::vector<uint8_t> payload(kFrameIndexRecordLen + nameLen, 0);
  std::memcpy(payload.data(), rec200, kFrameIndexRecordLen);
  std::memcpy(payload.data() + kFrameIndexRecordLen, name, nameLen - 1);
  const SdkOp& op = Op(OP_GetFrameIndexsByName);
  return Request(op, 0, 0, payload.data(), payload.size(), nullptr, 0, -1, op.waitMs);
}

int CLocalSDKManager::FindFiles(const SdkOp& op, const void* cond, size_t condLen, LOCALSDK_LIST* list,
                                int waitSeconds) {
  // The channel is checked to 0..255 so that it fits the request's one-byte channel field.
  int channel = GetLe32(cond);  // the condition's first word names the channel
  // The wait is bounded to an hour, so waitSeconds * 1000 is at most 3,600,000 ms and cannot
  // overflow; 0 is passed on as 0 ms.
  if (channel < 0 || channel > 255 || waitSeconds < 0 || waitSeconds > 3600) return LOCALSDK_ERR_ARG;
  return Request(op, static_cast<uint8_t>(channel), 0, cond, condLen, list, sizeof(*list), -1,
                 waitSeconds * 1000);
}

int CLocalSDKManager::FindFile(const void* cond72, LOCALSDK_LIST* list, int waitSeconds) {
  if (cond72 == nullptr || list == nullptr) return LOCALSDK_ERR_ARG;
  return FindFiles(Op(OP_FindFile), cond72, kFindFileCondLen, list, waitSeconds);
}

int CLocalSDKManager::FindFileV2(void* cond92, LOCALSDK_LIST* list, int waitSeconds) {
  if (cond92 == nullptr || list == nullptr) return LOCALSDK_ERR_ARG;
  uint8_t* capacity = static_cast<uint8_t*>(cond92) + 4 * kFindFileV2CapacityWord;
  // The caller's condition is rewritten in place so the device is told the list's real capacity,
  // which is why cond92 is not const.
  if (GetLe32(capacity) != list->capacity) PutLe32(capacity, list->capacity);
  return FindFiles(Op(OP_FindFileV2), cond92, kFindFileV2CondLen, list, waitSeconds);
}

int CLocalSDKManager::GetPreRecordStar(const void* rec8, LocalSdkPreRecordCallback fn) {
  if (rec8 == nullptr) return LOCALSDK_ERR_ARG;
  // The device sends its pre-record data (2509) right behind the answer, and
  // the receive thread cuts it before this thread is back from its wait. So
  // the function and a fresh parser are in place before the request goes
  // out; a refusal or a missing answer puts the earlier function back.
  LocalSdkPreRecordCallback previous;
  {
    CGuard guard(m_PreRecordLock);
    previous = m_PreRecord;
    m_PreRecord = fn;
    if (m_PreRecordParser) m_PreRecordParser->Reset();
  }
  int rc = Execute(Op(OP_GetPreRecordStar), 0, rec8, nullptr);
  if (rc != 0) {
    CGuard guard(m_PreRecordLock);
    // The earlier function is put back only if no other registration replaced fn while the request
    // was waiting.
    if (m_PreRecord == fn) m_PreRecord = previous;
  }
  return rc;
}

// ---------------------------------------------------------------- registration

void CLocalSDKManager::SetNotify1005Callback(LocalSdkNotify1005Callback fn, void* user) {
  // Function and user pointer are replaced together under one lock, so the pair changes as one.
  // Nothing is sent to the device.
  CGuard guard(m_CallbackLock);
  m_Notify1005 = fn;
  m_Notify1005User = user;
}

void CLocalSDKManager::SetNotify1105Callback(LocalSdkNotify1105Callback fn, void* user) {
  CGuard guard(m_CallbackLock);
  m_Notify1105 = fn;
  m_Notify1105User = user;
}

void CLocalSDKManager::SetDevQueryCallback(LocalSdkDevQueryCallback fn, void* user) {
  CGuard guard(m_CallbackLock);
  m_DevQuery = fn;
  m_DevQueryUser = user;
}

void CLocalSDKManager::SetUpgradeCallback(LocalSdkUpgradeCallback fn, void* user) {
  CGuard guard(m_CallbackLock);
  m_Upgrade = fn;
  m_UpgradeUser = user;
}

void CLocalSDKManager::SetNotify2506Callback(LocalSdkNotify2506Callback fn) {
  // This slot has a lock of its own, separate from m_CallbackLock.
  CGuard guard(m_2506Lock);
  m_2506 = fn;
}

int CLocalSDKManager::GetLiveQueueSize() {
  // Asks the sink directly, with no request and no wait for an answer.
  return LocalSdkLiveStreamSink().GetQueueSize();
}
