/*
 * Checks recorded playback channel by channel. It searches today's and yesterday's files through
 * LOCALSDK_FindFile, keeps the first record found, and plays that file over a UNIX socket
 * connection of its own rather than through the LocalSDK client. CPlaybackConnection frames the
 * requests, queues the reassembled answers in an inbox and records both directions in the message
 * log. Play opens the file by name, acknowledges each data message for worker 0, measures
 * acknowledgement latency and frames through CStreamStats, and watches for data after the end
 * mark. It then closes the playback and reduces what it saw to one verdict in PlaybackFindings.
 */
#include "PlaybackProbe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "LocalSDKManage/LocalSDKManage.h"
#include "LocalSDKManage/LocalSdkReassembler.h"
#include "LocalSDKManage/LocalSdkRecords.h"
#include "StreamStats.h"
#include "TPBase/TPSocket/TPSocket.h"

namespace {

constexpr char kSocketName[] = ".localsdkplayback";
constexpr uint16_t kOpenByName = 1022;
constexpr uint16_t kClose = 1032;
constexpr size_t kQueryLen = 72;
constexpr size_t kRecordLen = LOCALSDK_FILE_RECORD_LEN;
constexpr int kMaxFiles = 64;
constexpr uint8_t kWorker = 0;  // the probe plays one file at a time, as worker 0
// The Stream field value that marks a file's last data message; the same value is set in that
// message's acknowledgement.
constexpr uint8_t kEndMark = 1;

// Ids counted as playback data; Play acknowledges each one with id + 1.
bool IsData(uint16_t id) {
  return id == 1024 || id == 1025 || id == 2552;
}

// Writes the value little-endian whatever the host order: 258 in word 1 puts 02 01 00 00 into
// bytes 4 to 7.
void PutWord(uint8_t* p, int word, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[word * 4 + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A day's query: word 0 the channel, word 1 the record kind the agent asks
// for, then the day's first and last second as time blocks at 8 and 40.
void DayQuery(int channel, const std::tm& day, uint8_t* query) {
  // Each time block is 8 words (32 bytes), so they fill bytes 8 to 39 and 40 to 71, which is
  // exactly kQueryLen. The memset zeroes every byte that is not set.
  std::memset(query, 0, kQueryLen);
  PutWord(query, 0, channel);
  PutWord(query, 1, 5);
  const int32_t from[8] = {day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, 0, 0, 0, 0, 0};
  const int32_t to[8] = {day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, 0, 23, 59, 59, 0};
  for (int i = 0; i < 8; ++i) {
    PutWord(query + 8, i, from[i]);
    PutWord(query + 40, i, to[i]);
  }
}

std::tm LocalDay(int daysBack) {
  // Steps back whole 86400-second days from now; localtime_r then gives the local calendar date of
  // that moment.
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysBack) * 86400;
  std::tm day{};
  localtime_r(&t, &day);
  return day;
}

// The playback socket, read and written by this thread only.
class CPlaybackConnection : private ILocalSdkMessageSink {
 public:
  CPlaybackConnection(CMessageLog& log, std::string path)
      : m_Log(log),
        m_Path(std::move(path)),
        m_Buffer(new uint8_t[LOCALSDK_BUF_LEN]),
        m_Reassembler(m_Buffer.get(), LOCALSDK_BUF_LEN) {}
  ~CPlaybackConnection() {
    if (m_Fd >= 0) close(m_Fd);
  }

  bool Connect() {
    sockaddr_un addr{};
    // The path must leave room for the zero byte that addr{} supplies.
    if (m_Path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_Path.c_str(), m_Path.size());
    m_Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) return false;
    return connect(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Send(uint16_t id, uint8_t channel, uint8_t stream, const uint8_t* payload, size_t len) {
    std::vector<uint8_t> msg(LOCALSDK_HEAD_LEN + len);
    // Sequence numbers start at 1 and rise with every message sent on this connection.
    LocalSdkHeader head = LocalSdkRequestHeader(id, static_cast<uint32_t>(len), channel, m_Seq++);
    head.Stream = stream;
    LocalSdkEncodeHeader(head, msg.data());
    if (len > 0) std::memcpy(msg.data() + LOCALSDK_HEAD_LEN, payload, len);
    const int total = static_cast<int>(msg.size());
    if (m_Fd < 0 || tp_send_all(m_Fd, msg.data(), total) != total) return false;
    // A message is logged only after tp_send_all has sent all of it.
    m_Log.Record(kSocketName, LocalSdkTapDirection::kSent, msg.data(), msg.size());
    return true;
  }

  struct Message {
    LocalSdkHeader head;
    std::vector<uint8_t> payload;
  };
  // The next whole message, waiting until deadline; false when none came or
  // the device closed the connection.
  bool Receive(std::chrono::steady_clock::time_point deadline, Message* out) {
    // One read may complete several messages; the reassembler calls OnMessage for each of them, so
    // the inbox can hold more than one.
    while (m_Inbox.empty()) {
      if (m_Fd < 0) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_Fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      // A timeout or an interrupted poll loops back, and the deadline check above ends the wait.
      if (ready <= 0) continue;
      size_t room = 0;
      uint8_t* space = m_Reassembler.Space(&room);
      const ssize_t n = read(m_Fd, space, room);
      // End of stream or a read error closes the socket, so every later Receive returns false at
      // once.
      if (n <= 0) {
        close(m_Fd);
        m_Fd = -1;
        return false;
      }
      m_Reassembler.Commit(static_cast<size_t>(n), *this);
    }
    *out = std::move(m_Inbox.front());
    m_Inbox.pop_front();
    return true;
  }

 private:
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    m_Log.Record(kSocketName, LocalSdkTapDirection::kReceived, msg, len);
    m_Inbox.push_back(Message{head, std::vector<uint8_t>(msg + LOCALSDK_HEAD_LEN, msg + len)});
  }
  void OnCorrupt() override { ++m_Corrupt; }

  CMessageLog& m_Log;
  std::string m_Path;
  std::unique_ptr<uint8_t[]> m_Buffer;
  CLocalSdkReassembler m_Reassembler;
  std::deque<Message> m_Inbox;
  int m_Fd = -1;
  uint32_t m_Seq = 1;
  int m_Corrupt = 0;
};

int Search(int channel, int daysBack, int waitSeconds, std::vector<uint8_t>* files, int* count) {
  uint8_t query[kQueryLen];
  DayQuery(channel, LocalDay(daysBack), query);
  std::vector<uint8_t> records(kRecordLen * kMaxFiles);
  LOCALSDK_LIST list{records.data(), kMaxFiles, 0};
  const int rc = LOCALSDK_FindFile(query, &list, waitSeconds);
  *count = rc == 0 ? std::max(0, list.count) : 0;
  // Only the first record of the first search with results is kept, so a file from today is played
  // before any from yesterday.
  if (files->empty() && *count > 0) files->assign(records.begin(), records.begin() + kRecordLen);
  return rc;
}

void Play(const ProbeOptions& options, CMessageLog& log, std::vector<uint8_t> record, PlaybackFindings* p) {
  const char* name = reinterpret_cast<const char*>(record.data() + 8);
  // The name is read from offset 8 and bounded to 128 bytes, so the record needs no terminator.
  p->file.assign(name, strnlen(name, 128));
  CPlaybackConnection conn(log, options.dir + "/" + kSocketName);
  if (!conn.Connect()) {
    p->verdict = "no playback socket";
    return;
  }
  // Word 0 of the record is overwritten with the worker number before the record is sent as the
  // open payload.
  PutWord(record.data(), 0, kWorker);
  conn.Send(kOpenByName, 0, 0, record.data(), record.size());
  const auto wait = std::chrono::milliseconds(options.waitMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.playSeconds);
  CStreamStats stats;
  bool opened = false;
  bool answered = false;
  std::chrono::steady_clock::time_point ackAt;
  bool ackPending = false;
  double ackSum = 0;
  uint64_t acks = 0;
  CPlaybackConnection::Message m;
  while (std::chrono::steady_clock::now() < end && !p->endOfFile) {
    // Each wait is capped at waitMs and at the overall end, so a silence longer than waitMs stops
    // reading.
    if (!conn.Receive(std::min(end, std::chrono::steady_clock::now() + wait), &m)) break;
    const auto now = std::chrono::steady_clock::now();
    if (m.head.MsgId == kOpenByName + 1) {
      answered = true;
      p->openResult = m.head.Result;
      opened = m.head.Result == 0;
      if (!opened) break;
      continue;
    }
    // Only data messages for worker 0 are measured; open answers are handled above.
    if (!IsData(m.head.MsgId) || m.head.Channel != kWorker) continue;
    // Latency runs from sending an acknowledgement to the arrival of the next data message: an
    // acknowledgement sent at t with data arriving at t + 12 ms adds 12 to ackSum.
    if (ackPending) {
      const double ms = std::chrono::duration<double, std::milli>(now - ackAt).count();
      ackSum += ms;
      p->ackMaxMs = std::max(p->ackMaxMs, ms);
      ++acks;
      ackPending = false;
    }
    ++p->messages;
    stats.AddMessage(m.head.Sequence, m.payload.data(), m.payload.size(), now);
    const bool last = m.head.Stream == kEndMark;
    // Every data message waits for its acknowledgement (data id + 1); the
    // end mark is acknowledged with the mark set.
    conn.Send(static_cast<uint16_t>(m.head.MsgId + 1), kWorker, last ? kEndMark : 0, nullptr, 0);
    ackAt = std::chrono::steady_clock::now();
    ackPending = true;
    if (last) p->endOfFile = true;
  }
  if (p->endOfFile) {
    // Nothing may follow the end mark for this worker.
    while (conn.Receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), &m)) {
      if (IsData(m.head.MsgId) && m.head.Channel == kWorker) p->dataAfterEnd = true;
    }
  }
  // Close is sent even when the open was refused or left unanswered.
  conn.Send(kClose, kWorker, 0, nullptr, 0);
  bool closed = false;
  const auto closeBy = std::chrono::steady_clock::now() + wait;
  while (!closed && conn.Receive(closeBy, &m)) {
    if (m.head.MsgId == kClose + 1) {
      closed = true;
      p->closeResult = m.head.Result;
    }
  }
  p->format = stats.Format();
  p->frames = stats.frames();
  p->damaged = stats.damaged();
  p->ackMeanMs = acks > 0 ? ackSum / static_cast<double>(acks) : 0;
  // The first failing check decides the verdict: damaged frames are reported even if the close
  // also went unanswered.
  if (!answered) {
    p->verdict = "open (1022) not answered";
  } else if (!opened) {
    p->verdict = "open refused with result " + std::to_string(p->openResult);
  } else if (p->frames == 0) {
    p->verdict = "no frames";
  } else if (p->damaged > 0) {
    p->verdict = std::to_string(p->damaged) + " damaged frames";
  } else if (p->dataAfterEnd) {
    p->verdict = "data after the end mark";
  } else if (!closed) {
    p->verdict = "close (1032) not answered";
  } else {
    p->ok = true;
    p->verdict =
        p->endOfFile ? "ok" : "ok (read for " + std::to_string(options.playSeconds) + " s, no end yet)";
  }
}

}  // namespace

void ProbePlayback(const ProbeOptions& options, CMessageLog& log, ProbeReport* report) {
  const int channels =
      report->device.playbackChannels > 0 ? report->device.playbackChannels : report->device.videoChannels;
  // waitMs is rounded up to whole seconds, with a minimum of 1: 3000 gives 3, 1500 gives 2, 1
  // gives 1.
  const int waitSeconds = std::max(1, (options.waitMs + 999) / 1000);
  for (int ch = 0; ch < channels; ++ch) {
    PlaybackFindings p;
    p.channel = ch;
    std::vector<uint8_t> first;
    const int today = Search(ch, 0, waitSeconds, &first, &p.filesToday);
    const int yesterday = Search(ch, 1, waitSeconds, &first, &p.filesYesterday);
    // When both searches fail, today's result code is the one reported.
    p.searchResult = today != 0 ? today : yesterday;
    if (p.searchResult != 0) {
      p.verdict = "file search failed (" + std::to_string(p.searchResult) + ")";
    } else if (first.empty()) {
      p.ok = true;
      p.verdict = "no recordings today or yesterday";
    } else {
      Play(options, log, first, &p);
    }
    report->playbacks.push_back(p);
  }
}
