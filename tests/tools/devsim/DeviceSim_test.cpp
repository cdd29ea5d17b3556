// The device stand-in checked from the outside with a raw LocalSDK client: the wire
// bytes are decoded here independently of the simulator's own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/DeviceSim.h"

// Declared here so posix_spawn below can hand the spawned simulator program the test's own
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Reads a little-endian 32-bit value; for example the bytes 01 02 03 04 give 0x04030201. The top
// byte is cast before its shift so that a byte of 0x80 or more is not shifted into the sign bit of
// a promoted int.
uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Mirror of U32, low byte first: 1014 (0x3F6) is written as F6 03 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An unreadable or missing file gives an empty vector, which is why callers assert that a clip is
// not empty.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The fields of the 20-byte message header as Recv decodes them, plus the payload that follows;
// seq holds whatever sequence number the peer put in its answer.
struct Msg {
  uint8_t flag = 0;
  int16_t result = 0;
  uint32_t seq = 0;
  uint8_t channel = 0, stream = 0;
  uint16_t id = 0;
  Bytes payload;
};

// A bare LocalSDK peer on one Unix socket.
class RawClient {
 public:
  // On a failed connect the descriptor is closed and set to -1, so ok() reports false instead of
  // the constructor throwing; snprintf truncates a path longer than sun_path.
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Header layout written here and read back by Recv: byte 0 is 0xFF, byte 1 is 1, bytes 2..3 (the
  // result) and 4..7 stay zero, 8..11 the sequence, 12 the channel, 13 the stream, 14..15 the id
  // and 16..19 the payload length, all little-endian. The ASSERT returns only from Send, not from
  // the calling test.
  void Send(uint16_t id, uint8_t channel = 0, const Bytes& payload = {}, uint8_t stream = 0,
            uint32_t seq = 0) {
    Bytes m(20, 0);
    m[0] = 0xFF;
    m[1] = 1;
    Put32(&m[8], seq);
    m[12] = channel;
    m[13] = stream;
    m[14] = static_cast<uint8_t>(id);
    m[15] = static_cast<uint8_t>(id >> 8);
    Put32(&m[16], static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    ASSERT_EQ(write(fd_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }

  // Raw bytes until `n` are held or the time is up; false on time-out or end of stream.
  bool Fill(size_t n, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so several partial reads share one overall time-out; each poll
    // waits only for what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Zero from poll means the time ran out and a negative value an error; neither marks the
      // connection closed.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t tmp[65536];
      const ssize_t r = read(fd_, tmp, sizeof tmp);
      // A read of zero bytes means the peer closed the socket; closed_ records it for the tests of
      // dropped connections and restarts.
      if (r <= 0) {
        closed_ = true;
        return false;
      }
      // Bytes beyond n are kept in buf_, so a read that brings part of the next message leaves it
      // for the next Fill or Recv.
      buf_.insert(buf_.end(), tmp, tmp + r);
    }
    return true;
  }

  // Works in two steps: header first, then the whole message once its length is known. For a
  // length of 68 the second Fill waits for 88 bytes. Nothing is consumed on failure, so a later
  // call resumes on the same bytes.
  bool Recv(Msg* m, std::chrono::milliseconds timeout = 3000ms) {
    if (!Fill(20, timeout)) return false;
    const uint32_t len = U32(&buf_[16]);
    // A first byte other than 0xFF, or a length that would take header plus payload past 65536
    // bytes, is refused; the bytes stay in buf_ for raw() to inspect.
    if (buf_[0] != 0xFF || len > 65516) return false;
    if (!Fill(20 + len, timeout)) return false;
    m->flag = buf_[0];
    // The result is a signed 16-bit field, so -77 arrives as the bytes B3 FF.
    m->result = static_cast<int16_t>(buf_[2] | (buf_[3] << 8));
    m->seq = U32(&buf_[8]);
    m->channel = buf_[12];
    m->stream = buf_[13];
    m->id = static_cast<uint16_t>(buf_[14] | (buf_[15] << 8));
    m->payload.assign(buf_.begin() + 20, buf_.begin() + 20 + len);
    // Only this message is removed; any bytes of the next one stay buffered.
    buf_.erase(buf_.begin(), buf_.begin() + 20 + len);
    return true;
  }

  // Gives fault tests access to bytes that Recv would refuse, such as a header that does not start
  // with 0xFF, so they can check and discard them by hand.
  Bytes& raw() { return buf_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  // Bytes received but not yet consumed by Recv or erased through raw().
  Bytes buf_;
  bool closed_ = false;
};

// One device frame decoded from either format.
struct Frame {
  bool key = false;
  Bytes payload;
  uint32_t datetime = 0;
  int width = 0, height = 0;
  uint32_t seq = 0;
  // Lets a test compare frame boundaries with the cumulative byte counts at which messages ended.
  size_t end = 0;  // stream offset just past the frame
};

// Cuts whole frames off the front of `s` (offset `base` of the whole stream); false when
// the bytes there are not a frame header of `format`.
bool DecodeFrames(devsim::FrameFormat format, Bytes& s, size_t& base, std::vector<Frame>* out) {
  // p walks through s one frame at a time. A frame that is not yet complete ends the loop with
  // break and stays in s for the next call. Only bytes that cannot be a header of the format
  // return false.
  size_t p = 0;
  for (;;) {
    Frame f;
    size_t header = 0, len = 0, tail = 0;
    // Nothing is parsed until 24 bytes are held, the size of the TQAV fixed header, even for the
    // shorter start-code headers.
    if (s.size() - p < 24) break;
    const uint8_t* h = &s[p];
    if (format == devsim::FrameFormat::kStartCode) {
      if (h[0] != 0 || h[1] != 0 || h[2] != 1) return false;
      // Long 16-byte header, used for key frames. Width is byte 6 with bits 4..5 of byte 4 as its
      // high bits, times 8; height is byte 7 times 8. For 640x360 that is 80 and 45. The payload
      // length is a 24-bit field and the sequence a single byte.
      if (h[3] == 0xFC) {
        f.key = true;
        f.width = (h[6] | (((h[4] >> 4) & 3) << 8)) * 8;
        f.height = h[7] * 8;
        f.datetime = U32(h + 8);
        len = h[12] | (h[13] << 8) | (h[14] << 16);
        f.seq = h[15];
        header = 16;
      } else if (h[3] == 0xFD) {
        len = h[4] | (h[5] << 8) | (h[6] << 16);
        f.seq = h[7];
        header = 8;
      } else {
        return false;
      }
    } else {
      // A TQAV header needs the magic, a zero at byte 7 and a checksum in byte 23 equal to the low
      // byte of a fixed start value plus bytes 4..22.
      if (std::memcmp(h, "TQAV", 4) != 0 || h[7] != 0) return false;
      unsigned sum = 0x27;
      for (int i = 4; i <= 22; ++i) sum += h[i];
      if ((sum & 0xFF) != h[23]) return false;
      f.key = h[4] == 0xFC;
      f.seq = U32(h + 8);
      f.datetime = U32(h + 16);
      const size_t ext = h[22];
      if (f.key) {
        // A key frame's extension is read only once 32 bytes are held. It carries marker bytes at
        // 24 and 28 and width and height in units of 8 at 26 and 27; 1920 is stored as 240.
        if (ext != 8 || s.size() - p < 32) break;
        if (h[24] != 0x80 || h[28] != 0x81) return false;
        f.width = h[26] * 8;
        f.height = h[27] * 8;
      }
      header = 24 + ext;
      // The 32-bit total covers header, payload and an 8-byte trailer. A key frame with a total of
      // 1000 has a 32-byte header, so its payload is 960 bytes. A total below header plus 8 is
      // refused before the subtraction could wrap.
      const size_t total = U32(h + 12);
      if (total < header + 8) return false;
      len = total - header - 8;
      tail = 8;
    }
    // The whole frame, trailer included, must be present before it is cut off.
    if (s.size() - p < header + len + tail) break;
    f.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(p + header),
                     s.begin() + static_cast<std::ptrdiff_t>(p + header + len));
    p += header + len + tail;
    // The offset is absolute within the stream: base counts every byte erased by earlier calls.
    f.end = base + p;
    out->push_back(std::move(f));
  }
  // Drops the consumed prefix and advances base by the same amount, so offsets keep counting from
  // the start of the stream across calls.
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p));
  base += p;
  return true;
}

// Looks for a three-byte start code whose next byte has NAL type 5, an H.264 IDR slice. A
// four-byte start code is found too, since its last three bytes are 00 00 01.
bool HasIdrSlice(const Bytes& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::string ClipPath(const char* name) {
  return std::string(CAMLINK_TEST_DATA_DIR) + "/" + name;
}

class DeviceSimTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory. The fast pace and the fixed seed make the simulator's output
  // quick to read and the same on every run.
  void SetUp() override {
    char tmpl[] = "/tmp/devsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    opts_.dir = dir_;
    opts_.paceFps = 200;
    opts_.maxChunk = 3000;
    opts_.seed = 7;
  }
  void TearDown() override {
    // The simulator is destroyed before its directory is removed; the error_code keeps a failed
    // removal from throwing.
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void StartSim() {
    sim_ = std::make_unique<devsim::DeviceSim>(opts_);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // Each call takes a new sequence number, 101 first. A missing answer only fails the expectation
  // and returns a default Msg with id 0, so the test goes on.
  Msg Ask(RawClient& c, uint16_t id, uint8_t channel = 0, const Bytes& payload = {}, uint8_t stream = 0) {
    Msg m;
    c.Send(id, channel, payload, stream, ++seq_);
    EXPECT_TRUE(c.Recv(&m)) << "no answer to " << id;
    return m;
  }

  std::string dir_;
  devsim::Options opts_;
  std::unique_ptr<devsim::DeviceSim> sim_;
  uint32_t seq_ = 100;
};

TEST_F(DeviceSimTest, HandshakeIsAnsweredWithTheRequestSequence) {
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  c.Send(1003, 0, {}, 0, 77);
  Msg m;
  ASSERT_TRUE(c.Recv(&m));
  EXPECT_EQ(m.id, 1004);
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.seq, 77u);
  EXPECT_TRUE(m.payload.empty());
}

// Each row is a request id, the length of its zero-filled payload, the expected answer id and the
// answer's payload length. Every answer id is the request id plus one.
TEST_F(DeviceSimTest, CatalogueRowsAnswerWithTheirSizes) {
  struct Case {
    uint16_t request;
    size_t requestLen;
    uint16_t response;
    size_t responseLen;
  };
  const Case cases[] = {
      {1054, 0, 1055, 68},  {1200, 0, 1201, 144},     {2564, 33, 2565, 33},   {1066, 0, 1067, 36},
      {2726, 0, 2727, 40},  {1220, 0, 1221, 4932},    {1595, 0, 1596, 1024},  {1058, 0, 1059, 1688},
      {1060, 0, 1061, 276}, {1184, 0, 1185, 256},     {2678, 804, 2679, 796}, {2570, 320, 2571, 0},
      {1042, 20, 1043, 0},  {1597, 8, 1598, 0},       {1040, 32, 1041, 0},    {4242, 3, 4243, 0},
      {1052, 0, 1053, 68},  {2714, 5600, 2715, 5600},
  };
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    const Msg m = Ask(c, k.request, 0, Bytes(k.requestLen, 0));
    EXPECT_EQ(m.id, k.response);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.payload.size(), k.responseLen);
    // seq_ was raised by Ask, so this checks that the answer echoes the request's sequence.
    EXPECT_EQ(m.seq, seq_);
  }
}

// The two layouts differ by 32 bytes in where the identifier (141 or 109) and the channel maximum
// (158 or 126) sit. The generation changes that maximum (32 or 64) and the sizes of the 2564 and
// 1058 answers.
TEST_F(DeviceSimTest, DeviceInformationInBothLayoutsAndGenerations) {
  struct Case {
    devsim::InfoLayout layout;
    int generation;
    size_t size, idAt, maxAt;
    uint8_t maxchnum;
    size_t channelInfo, motion;
  };
  const Case cases[] = {
      {devsim::InfoLayout::k172, 1, 172, 141, 158, 32, 33, 1688},
      {devsim::InfoLayout::k140, 1, 140, 109, 126, 32, 33, 1688},
      {devsim::InfoLayout::k172, 2, 172, 141, 158, 64, 65, 2016},
      {devsim::InfoLayout::k140, 2, 140, 109, 126, 64, 65, 2016},
  };
  opts_.identity.devId = "ABCDEF0123456789";
  opts_.identity.channelCount = 6;
  opts_.identity.playbackCount = 3;
  opts_.identity.alarmOutCount = 2;
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "size " << k.size << " gen " << k.generation);
    sim_->SetLayout(k.layout);
    sim_->SetGeneration(k.generation);
    const Msg info = Ask(c, 1001);
    ASSERT_EQ(info.id, 1002);
    ASSERT_EQ(info.payload.size(), k.size);
    EXPECT_EQ(info.payload[70], 6);
    EXPECT_EQ(info.payload[73], 3);
    EXPECT_EQ(info.payload[75], 2);
    // The string constructor reads up to the first zero, which the next line checks is right after
    // the 16 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.payload[k.idAt])), "ABCDEF0123456789");
    EXPECT_EQ(info.payload[k.idAt + 16], 0) << "identifier field ends with a zero";
    EXPECT_EQ(info.payload[k.maxAt], k.maxchnum);
    const Msg chans = Ask(c, 2564, 0, Bytes(k.channelInfo, 0));
    ASSERT_EQ(chans.payload.size(), k.channelInfo);
    EXPECT_EQ(chans.payload[0], 6);
    EXPECT_EQ(Ask(c, 1058).payload.size(), k.motion);
  }

  // An identifier of 17 characters fills its field: no zero, the next field follows.
  devsim::Identity id = sim_->identity();
  // Seventeen characters fill the field from idAt to idAt+16 with no terminator, so the comparison
  // uses an explicit length. The unchanged value at maxAt shows the identifier does not spill
  // further.
  id.devId = "ABCDEF0123456789Z";
  sim_->SetIdentity(id);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "17 characters, size " << k.size << " gen " << k.generation);
    sim_->SetLayout(k.layout);
    sim_->SetGeneration(k.generation);
    const Msg info = Ask(c, 1001);
    ASSERT_EQ(info.payload.size(), k.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.payload[k.idAt]), 17), "ABCDEF0123456789Z");
    EXPECT_EQ(info.payload[k.maxAt], k.maxchnum);
  }
}

TEST_F(DeviceSimTest, DeviceStateAnswersFollowTheSettings) {
  opts_.identity.ip[0] = 127;
  opts_.identity.ip[1] = 0;
  opts_.identity.ip[2] = 0;
  opts_.identity.ip[3] = 9;
  opts_.identity.adminPassword = "s3cret";
  StartSim();
  sim_->SetChannelKind(2, 2);
  sim_->SetDigitalChannelState(2, 7);
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());

  const Msg net = Ask(c, 1200);
  // The 1200 answer carries the configured IPv4 address in bytes 64..67.
  EXPECT_EQ(Bytes(net.payload.begin() + 64, net.payload.begin() + 68), (Bytes{127, 0, 0, 9}));

  // The 2690 request carries a 32-byte zero-padded user name; the answer is a 32-byte password
  // field read here as a C string.
  Bytes user(32, 0);
  std::memcpy(user.data(), "admin", 5);
  const Msg pw = Ask(c, 2690, 0, user);
  ASSERT_EQ(pw.payload.size(), 32u);
  EXPECT_STREQ(reinterpret_cast<const char*>(pw.payload.data()), "s3cret");
  std::memcpy(user.data(), "guest", 5);
  EXPECT_NE(Ask(c, 2690, 0, user).result, 0) << "only the admin user has a password here";

  // Byte 0 of the 2564 answer is the channel count and kinds follow from byte 1, so index 1 + 2 is
  // the kind of channel 2, set to 2 above.
  EXPECT_EQ(Ask(c, 2564, 0, Bytes(33, 0)).payload[1 + 2], 2);
  EXPECT_EQ(U32(Ask(c, 1066, 2).payload.data()), 7u);

  // The encoder record keeps what was set, per channel.
  Bytes enc(68);
  // The pattern i * 3 differs from any default record, so reading it back on channel 1 and not on
  // channel 0 shows the record is kept per channel.
  for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(Ask(c, 1056, 1, enc).id, 1057);
  EXPECT_EQ(Ask(c, 1054, 1).payload, enc);
  EXPECT_NE(Ask(c, 1054, 0).payload, enc);
  EXPECT_EQ(sim_->VideoEncoder(1), enc);
  EXPECT_NE(Ask(c, 1056, 1, Bytes(67, 0)).result, 0) << "a short encoder record is refused";
}

// The request carries a 256-byte path, but the file is looked up at the simulator's own
// SnapshotPath. The test checks the JPEG start and end markers FF D8 and FF D9.
TEST_F(DeviceSimTest, SnapshotLeavesAJpegFileBeforeAnswering) {
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  Bytes path(256, 0);
  std::memcpy(path.data(), "/var/tmp.jpg", 12);
  const Msg m = Ask(c, 1154, 0, path);
  EXPECT_EQ(m.id, 1155);
  EXPECT_EQ(m.result, 0);
  const Bytes jpeg = ReadFile(sim_->SnapshotPath());
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg.back(), 0xD9);
}

TEST_F(DeviceSimTest, MessagesWithoutAnswerAreLoggedAndSkipped) {
  opts_.requestLogPath = dir_ + "/requests.jsonl";
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  // These three requests get no answer, so the first message received has to be the answer to
  // 1054.
  c.Send(1000);
  c.Send(1228, 0, Bytes{1, 2, 3});
  c.Send(1235, 0, Bytes(132, 0));
  const Msg m = Ask(c, 1054, 3);
  EXPECT_EQ(m.id, 1055) << "the first answer is the one of the last request";

  devsim::Request r;
  ASSERT_TRUE(sim_->WaitForRequest(1228, 1s, &r));
  EXPECT_EQ(r.socket, "control");
  EXPECT_EQ(r.payload, (Bytes{1, 2, 3}));
  ASSERT_TRUE(sim_->WaitForRequest(1054, 1s, &r));
  EXPECT_EQ(r.channel, 3);
  EXPECT_EQ(sim_->CountRequests(1054), 1u);
  // Asking for a second 1054 fails within 50 ms because only one was sent.
  EXPECT_FALSE(sim_->WaitForRequest(1054, 50ms, nullptr, 2));
  const auto all = sim_->Requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, 1000);

  // The log has one JSON line per request in arrival order, with id, length, payload hex and
  // channel.
  std::ifstream f(opts_.requestLogPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("\"id\":1228"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"len\":3"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"hex\":\"010203\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("\"channel\":3"), std::string::npos) << lines[3];
}

// Receives live messages of (channel, stream) until `frames` whole frames are decoded.
std::vector<Frame> ReadLive(RawClient& c, devsim::FrameFormat format, int channel, int stream, size_t frames,
                            std::vector<size_t>* messageEnds) {
  // Reads until enough frames are decoded or no message comes for 5 s. messageEnds gets the
  // running byte total at each message end, which is on the same scale as Frame::end.
  std::vector<Frame> out;
  Bytes stream_bytes;
  size_t base = 0, total = 0;
  Msg m;
  while (out.size() < frames && c.Recv(&m, 5000ms)) {
    EXPECT_EQ(m.id, 1014);
    EXPECT_EQ(m.channel, channel);
    EXPECT_EQ(m.stream, stream);
    stream_bytes.insert(stream_bytes.end(), m.payload.begin(), m.payload.end());
    total += m.payload.size();
    if (messageEnds) messageEnds->push_back(total);
    // After undecodable bytes the loop stops, and the caller gets the frames decoded so far.
    if (!DecodeFrames(format, stream_bytes, base, &out)) {
      ADD_FAILURE() << "undecodable bytes at stream offset " << base;
      break;
    }
  }
  return out;
}

class LiveFormatTest : public DeviceSimTest, public ::testing::WithParamInterface<devsim::FrameFormat> {};

TEST_P(LiveFormatTest, LiveMessagesCarryTheClipWhole) {
  opts_.format = GetParam();
  StartSim();
  const Bytes clip = ReadFile(ClipPath("clip_640x360.h264"));
  ASSERT_FALSE(clip.empty());
  RawClient ctl(sim_->ControlPath());
  RawClient media(sim_->ChannelPath(1));
  ASSERT_TRUE(ctl.ok() && media.ok());
  EXPECT_EQ(sim_->ChannelPath(1), dir_ + "/.localsdk2");

  // Live start on channel 1, stream 1; the frames then arrive on that channel's own socket, not on
  // the control one.
  const Msg started = Ask(ctl, 1010, 1, {}, 1);
  EXPECT_EQ(started.id, 1011);
  EXPECT_EQ(started.result, 0);

  std::vector<size_t> ends;
  // 110 frames reach 10 frames into the clip's second pass, so the repeat can be checked.
  const std::vector<Frame> frames = ReadLive(media, GetParam(), 1, 1, 110, &ends);
  ASSERT_GE(frames.size(), 110u);

  // The first 100 frames are the clip, byte for byte; then it starts over.
  Bytes joined;
  for (size_t i = 0; i < 100; ++i)
    joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
  EXPECT_TRUE(joined == clip) << "joined " << joined.size() << " clip " << clip.size();
  size_t keys = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].key, HasIdrSlice(frames[i].payload));
    // Only the low byte is compared because the start-code format carries a one-byte sequence.
    EXPECT_EQ(frames[i].seq & 0xFF, i & 0xFF) << "video frames are numbered without gaps";
    if (frames[i].key) {
      ++keys;
      EXPECT_EQ(frames[i].width, 640);
      EXPECT_EQ(frames[i].height, 360);
    }
  }
  EXPECT_EQ(keys, 5u);  // 0, 25, 50, 75 and 100
  EXPECT_EQ(frames[100].payload, frames[0].payload);

  // Message sizes vary and often end inside a frame.
  size_t insideFrame = 0;
  std::vector<size_t> frameEnds;
  for (const Frame& f : frames) frameEnds.push_back(f.end);
  // binary_search is valid because frame ends only increase. A message end that matches no frame
  // end split a frame.
  for (size_t e : ends)
    if (!std::binary_search(frameEnds.begin(), frameEnds.end(), e)) ++insideFrame;
  EXPECT_GT(insideFrame, ends.size() / 2);
  const devsim::LiveStats stats = sim_->Live(1, 1);
  EXPECT_TRUE(stats.active);
  EXPECT_GE(stats.frames, 110u);
  // The simulator may have sent more messages than the test read, hence at least and not equal.
  EXPECT_GE(stats.messages, ends.size());

  // After the stop nothing more is produced.
  EXPECT_EQ(Ask(ctl, 1012, 1, {}, 1).id, 1013);
  EXPECT_FALSE(sim_->Live(1, 1).active);
  const uint64_t produced = sim_->Live(1, 1).frames;
  std::this_thread::sleep_for(100ms);
  // After 100 ms the frame counter must not have moved, so production has stopped and not only
  // delivery.
  EXPECT_EQ(sim_->Live(1, 1).frames, produced);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, LiveFormatTest,
                         ::testing::Values(devsim::FrameFormat::kStartCode, devsim::FrameFormat::kTqav));

TEST_F(DeviceSimTest, ForcedKeyFrameJumpsToTheNextIdrOfTheClip) {
  // With frames 100 ms apart, the clip's IDR at frame 25 comes 2.5 s in, well after the request
  // sent once three frames have arrived.
  opts_.paceFps = 10;  // leaves the request two seconds to land before the clip's own IDR
  opts_.chunksCrossFrames = false;
  // Ten channels make index 9 valid; its socket path is checked on the next line as it stands.
  opts_.identity.channelCount = 10;
  StartSim();
  const std::vector<Bytes> aus = devsim::SplitAccessUnits(ReadFile(ClipPath("clip_640x360.h264")));
  ASSERT_EQ(aus.size(), 100u);
  EXPECT_EQ(sim_->ChannelPath(9), dir_ + "/.localsdkten");
  RawClient ctl(sim_->ControlPath());
  RawClient media(sim_->ChannelPath(9));
  ASSERT_TRUE(ctl.ok() && media.ok());
  ASSERT_EQ(Ask(ctl, 1010, 9, {}, 1).result, 0);
  std::vector<Frame> frames = ReadLive(media, devsim::FrameFormat::kStartCode, 9, 1, 3, nullptr);
  ASSERT_EQ(frames.size(), 3u);
  // The key frame request is two 32-bit words: the channel (9) and the value 1.
  Bytes rec(8, 0);
  Put32(&rec[0], 9);
  Put32(&rec[4], 1);
  EXPECT_EQ(Ask(ctl, 1597, 9, rec).id, 1598);
  const std::vector<Frame> more = ReadLive(media, devsim::FrameFormat::kStartCode, 9, 1, 8, nullptr);
  frames.insert(frames.end(), more.begin(), more.end());

  // Frames follow the clip 0, 1, 2, ... k, then jump straight to frame 25.
  size_t next = 0;
  bool jumped = false;
  // Frames must match aus in order until the first mismatch, which must be aus[25], a key frame,
  // before index 25. Counting then resumes at 26; for example 0, 1, 2, 3, 25, 26, 27.
  for (const Frame& f : frames) {
    if (!jumped && f.payload != aus[next]) {
      ASSERT_EQ(f.payload, aus[25]) << "after frame " << next - 1;
      EXPECT_TRUE(f.key);
      EXPECT_LT(next, 25u);
      next = 25;
      jumped = true;
    }
    EXPECT_EQ(f.payload, aus[next]);
    ++next;
  }
  EXPECT_TRUE(jumped);
  EXPECT_EQ(sim_->Live(9, 1).forcedKeyFrames, 1u);
}

TEST_F(DeviceSimTest, FaultSwitchesBendOneAnswerEach) {
  StartSim();
  sim_->SetSlowDelay(300ms);
  sim_->SetErrorResult(-77);
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  using devsim::Fault;
  for (Fault fault : {Fault::kNoAnswer, Fault::kExtraByte, Fault::kCorruptHeader, Fault::kGarbage,
                      Fault::kErrorResult, Fault::kSlow}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // The fault is armed for the next single 1054 request; the Ask at the end of the loop shows
    // the one after it is normal.
    sim_->SetFault(1054, fault, 1);
    const auto sent = std::chrono::steady_clock::now();
    c.Send(1054, 0, {}, 0, 5);
    Msg m;
    switch (fault) {
      case Fault::kNoAnswer:
        EXPECT_FALSE(c.Fill(1, 200ms));
        break;
      case Fault::kExtraByte:
        ASSERT_TRUE(c.Recv(&m));
        EXPECT_EQ(m.payload.size(), 69u);
        break;
      case Fault::kCorruptHeader:
        // Recv would refuse a header starting with 0x7F, so the 88 bytes of header and 68-byte
        // payload are checked and discarded by hand.
        ASSERT_TRUE(c.Fill(20 + 68, 3s));
        EXPECT_EQ(c.raw()[0], 0x7F);
        EXPECT_EQ(c.raw()[14], 1055 & 0xFF);
        c.raw().erase(c.raw().begin(), c.raw().begin() + 20 + 68);
        break;
      case Fault::kGarbage:
        // 64 bytes of garbage come first, then a normal answer; once the garbage is erased Recv
        // can decode it.
        ASSERT_TRUE(c.Fill(64 + 20 + 68, 3s));
        EXPECT_NE(c.raw()[0], 0xFF);
        c.raw().erase(c.raw().begin(), c.raw().begin() + 64);
        ASSERT_TRUE(c.Recv(&m));
        EXPECT_EQ(m.payload.size(), 68u);
        break;
      case Fault::kErrorResult:
        ASSERT_TRUE(c.Recv(&m));
        EXPECT_EQ(m.result, -77);
        EXPECT_TRUE(m.payload.empty());
        break;
      case Fault::kSlow:
        ASSERT_TRUE(c.Recv(&m));
        // 290 instead of 300 ms leaves room for clock granularity.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
        EXPECT_EQ(m.payload.size(), 68u);
        break;
      case Fault::kOtherGeneration:  // checked below: it changes records, not this one
      case Fault::kNone:
        break;
    }
    // The switch was for one request only.
    const Msg next = Ask(c, 1054);
    EXPECT_EQ(next.payload.size(), 68u);
    EXPECT_EQ(next.result, 0);
  }
}

TEST_F(DeviceSimTest, OtherGenerationSwitchMixesUpTheRecordLayout) {
  struct Case {
    int generation;
    uint16_t id;
    size_t usual;
    size_t other;
  };
  const Case cases[] = {{1, 1058, 1688, 2016}, {2, 1058, 2016, 1688}, {1, 2564, 33, 65}, {2, 1184, 512, 256}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.id) + " generation " + std::to_string(k.generation));
    // The generation is an option read at start, so each case starts its own simulator.
    opts_.identity.generation = k.generation;
    StartSim();
    RawClient c(sim_->ControlPath());
    ASSERT_TRUE(c.ok());
    sim_->SetFault(k.id, devsim::Fault::kOtherGeneration, 1);
    EXPECT_EQ(Ask(c, k.id).payload.size(), k.other);
    EXPECT_EQ(Ask(c, k.id).payload.size(), k.usual);  // one request only
    // The old simulator is destroyed before the next StartSim. Otherwise the new one would be
    // built and started in the same directory while the old one still ran, since make_unique runs
    // before the assignment.
    sim_.reset();
  }
}

TEST_F(DeviceSimTest, UnaskedBytesReachTheirSockets) {
  StartSim();
  RawClient ctl(sim_->ControlPath());
  RawClient media(sim_->ChannelPath(0));
  ASSERT_TRUE(ctl.ok() && media.ok());
  EXPECT_EQ(Ask(ctl, 1003).id, 1004);  // both connections are accepted by now
  ASSERT_EQ(Ask(ctl, 1001).id, 1002);

  // The simulator pushes a 1092 message on channel 2 with result -3, unasked, down the control
  // connection.
  sim_->Notify(1092, 2, Bytes{9, 8, 7}, -3);
  Msg m;
  ASSERT_TRUE(ctl.Recv(&m));
  EXPECT_EQ(m.id, 1092);
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.result, -3);
  EXPECT_EQ(m.payload, (Bytes{9, 8, 7}));

  // A corrupt header on channel 0's media socket: first byte 0x7F, but the id field still reads
  // 1014.
  sim_->SendCorruptLiveHeader(0);
  ASSERT_TRUE(media.Fill(20, 3s));
  EXPECT_EQ(media.raw()[0], 0x7F);
  EXPECT_EQ(media.raw()[14] | (media.raw()[15] << 8), 1014);
  media.raw().clear();
  sim_->SendGarbage(0, 33);
  ASSERT_TRUE(media.Fill(33, 3s));
  EXPECT_NE(media.raw()[0], 0xFF);

  EXPECT_EQ(sim_->ConnectionCount(), 2u);
  // Both client connections close, but the listening sockets stay, so a new client can connect at
  // once.
  sim_->DropConnections();
  EXPECT_FALSE(ctl.Fill(1, 2s));
  EXPECT_TRUE(ctl.closed());
  RawClient again(sim_->ControlPath());
  ASSERT_TRUE(again.ok()) << "the listeners stay";
  EXPECT_EQ(Ask(again, 1003).id, 1004);
}

TEST(DeviceSimDirTest, WithoutADirectoryStartMakesOneAndStopRemovesIt) {
  devsim::Options opts;
  opts.paceFps = 200;
  // With no directory in the options, Start creates one, and dir() reports it.
  devsim::DeviceSim sim(opts);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  const std::string dir = sim.dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(sim.ControlPath(), dir + "/.localsdk");
  {
    RawClient c(sim.ControlPath());
    ASSERT_TRUE(c.ok());
    Bytes path(256, 0);
    c.Send(1154, 0, path);
    Msg m;
    ASSERT_TRUE(c.Recv(&m));
    EXPECT_EQ(access(sim.SnapshotPath().c_str(), F_OK), 0);
  }
  sim.Stop();
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST_F(DeviceSimTest, RestartDropsConnectionsAndSocketsThenReopens) {
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Ask(c, 1003).id, 1004);
  // While the device is down, the connection is closed and the socket file removed. The loop below
  // allows up to 100 polls of 20 ms for the control and playback sockets to come back.
  sim_->Restart(500ms);
  EXPECT_FALSE(c.Fill(1, 2s));
  EXPECT_TRUE(c.closed());
  EXPECT_NE(access(sim_->ControlPath().c_str(), F_OK), 0)
      << "the socket file is gone while the device is down";

  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = access(sim_->ControlPath().c_str(), F_OK) == 0 && access(sim_->PlaybackPath().c_str(), F_OK) == 0;
    if (!back) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(back);
  RawClient again(sim_->ControlPath());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Ask(again, 1003).id, 1004);

  sim_->Stop();
  EXPECT_NE(access(sim_->ControlPath().c_str(), F_OK), 0);
  EXPECT_NE(access(sim_->ChannelPath(0).c_str(), F_OK), 0);
  EXPECT_NE(access(sim_->PlaybackPath().c_str(), F_OK), 0);
}

Bytes Query(int channel, const devsim::DateTime& from, const devsim::DateTime& to) {
  // 72 bytes: the channel, the value 5 at offset 4, then two blocks of eight words at 8 and 40 for
  // the start and end times.
  Bytes q(72, 0);
  Put32(&q[0], static_cast<uint32_t>(channel));
  Put32(&q[4], 5);
  const int a[8] = {from.year, from.month, from.day, 0, from.hour, from.minute, from.second, 0};
  const int b[8] = {to.year, to.month, to.day, 0, to.hour, to.minute, to.second, 0};
  for (int i = 0; i < 8; ++i) {
    Put32(&q[8 + 4 * i], static_cast<uint32_t>(a[i]));
    Put32(&q[40 + 4 * i], static_cast<uint32_t>(b[i]));
  }
  return q;
}

// Reads back one eight-word time block as laid out in Query.
std::vector<int> Block(const uint8_t* p) {
  std::vector<int> v;
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<int>(U32(p + 4 * i)));
  return v;
}

uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  // Bit layout: seconds in 0..5, minutes 6..11, hours 12..16, day 17..21, month 22..25 and years
  // since 2000 from bit 26. For 2024-03-10 08:00:00 this gives (24<<26)|(3<<22)|(10<<17)|(8<<12).
  return static_cast<uint32_t>(s | (mi << 6) | (h << 12) | (d << 17) | (mo << 22) | ((y - 2000) << 26));
}

TEST_F(DeviceSimTest, FileSearchReturnsRecordsWithTimeBlocks) {
  StartSim();
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());
  const Msg all = Ask(c, 1020, 0, Query(0, {2024, 3, 10, 0, 0, 0}, {2024, 3, 11, 23, 59, 59}));
  EXPECT_EQ(all.id, 1021);
  // Answers are 200-byte records; the two days hold four files for channel 0.
  ASSERT_EQ(all.payload.size(), 4u * 200);
  // The third file crosses midnight.
  const uint8_t* third = &all.payload[2 * 200];
  // Within a record the start time block is at 136 and the end block at 168, and the name starts
  // at offset 8.
  EXPECT_EQ(Block(third + 136), (std::vector<int>{2024, 3, 10, 0, 23, 58, 30, 0}));
  EXPECT_EQ(Block(third + 168), (std::vector<int>{2024, 3, 11, 0, 0, 2, 0, 0}));
  EXPECT_NE(std::strlen(reinterpret_cast<const char*>(third + 8)), 0u);

  const Msg morning = Ask(c, 1020, 0, Query(0, {2024, 3, 10, 7, 0, 0}, {2024, 3, 10, 9, 0, 0}));
  EXPECT_EQ(morning.payload.size(), 200u);
  EXPECT_TRUE(Ask(c, 1020, 0, Query(2, {2025, 1, 1, 0, 0, 0}, {2025, 1, 2, 0, 0, 0})).payload.empty());

  Bytes v2 = Query(0, {2024, 3, 10, 0, 0, 0}, {2024, 3, 11, 23, 59, 59});
  // The 2568 query is 92 bytes, with a capacity word at 80; a capacity of 2 cuts the four files
  // down to two records.
  v2.resize(92, 0);
  Put32(&v2[80], 2);  // capacity
  EXPECT_EQ(Ask(c, 2568, 0, v2).payload.size(), 2u * 200);
}

// The receiving side of one playback: decodes the data messages of a worker.
struct PlayedFile {
  std::vector<Frame> frames;
  size_t dataMessages = 0;
  bool endOfFile = false;
  // Bytes of a frame not yet complete, carried from one data message to the next; base is their
  // offset in the whole file stream.
  Bytes held;
  size_t base = 0;

  void Feed(const Msg& m) {
    ++dataMessages;
    held.insert(held.end(), m.payload.begin(), m.payload.end());
    if (!DecodeFrames(devsim::FrameFormat::kStartCode, held, base, &frames))
      ADD_FAILURE() << "undecodable data";
  }
};

// Acknowledges every data message until the end mark or until `frames` frames are held.
void Play(RawClient& pb, int worker, PlayedFile* file, size_t frames = SIZE_MAX) {
  // A message on stream 1 is the end mark: it carries no payload and is acknowledged with stream
  // 1. Every data message is acknowledged on the worker's channel.
  Msg m;
  while (file->frames.size() < frames && pb.Recv(&m, 5000ms)) {
    EXPECT_EQ(m.id, 1024);
    EXPECT_EQ(m.channel, worker);
    if (m.stream == 1) {
      EXPECT_TRUE(m.payload.empty());
      file->endOfFile = true;
      pb.Send(1025, static_cast<uint8_t>(worker), {}, 1);
      return;
    }
    file->Feed(m);
    // Nothing more comes before the acknowledgement.
    if (file->dataMessages == 1) {
      // Until the first acknowledgement is sent, no second message may arrive within 50 ms.
      EXPECT_FALSE(pb.Fill(1, 50ms));
    }
    pb.Send(1025, static_cast<uint8_t>(worker));
  }
}

TEST_F(DeviceSimTest, PlaybackSendsAFileMessageByMessageUntilTheEndMark) {
  opts_.maxChunk = 16000;
  StartSim();
  const std::vector<Bytes> aus = devsim::SplitAccessUnits(ReadFile(ClipPath("clip_640x360.h264")));
  RawClient c(sim_->ControlPath());
  RawClient pb(sim_->PlaybackPath());
  ASSERT_TRUE(c.ok() && pb.ok());
  const Msg found = Ask(c, 1020, 1, Query(1, {2024, 3, 10, 7, 0, 0}, {2024, 3, 10, 9, 0, 0}));
  ASSERT_EQ(found.payload.size(), 200u);
  Bytes record = found.payload;
  // Offset 0 of the found record is overwritten with the worker index that the playback messages
  // then carry as their channel.
  Put32(&record[0], 2);  // worker index

  const Msg opened = Ask(pb, 1022, 0, record);
  EXPECT_EQ(opened.id, 1023);
  EXPECT_EQ(opened.result, 0);
  PlayedFile file;
  Play(pb, 2, &file);
  EXPECT_TRUE(file.endOfFile);
  // 20 seconds at 25 frames a second is 500 frames; the sampled frames follow the 100-frame clip
  // in a loop.
  ASSERT_EQ(file.frames.size(), 20u * 25);  // 08:00:00 to 08:00:20 at 25 frames a second
  for (size_t i = 0; i < file.frames.size(); i += 37) {
    SCOPED_TRACE(i);
    EXPECT_EQ(file.frames[i].payload, aus[i % aus.size()]);
  }
  EXPECT_EQ(file.frames[0].datetime, Packed(2024, 3, 10, 8, 0, 0));
  EXPECT_EQ(file.frames[25].datetime, Packed(2024, 3, 10, 8, 0, 1));
  EXPECT_TRUE(file.frames[0].key);
  // The last acknowledgement may still be on its way to the device.
  for (int i = 0; i < 200 && sim_->Playback().acks < file.dataMessages + 1; ++i)
    std::this_thread::sleep_for(10ms);
  const devsim::PlaybackStats stats = sim_->Playback();
  EXPECT_EQ(stats.opens, 1u);
  EXPECT_EQ(stats.endOfFiles, 1u);
  EXPECT_EQ(stats.dataMessages, file.dataMessages);
  EXPECT_EQ(stats.acks, file.dataMessages + 1);

  Bytes unknown = record;
  // Zeroing 132 bytes from offset 4 also clears the name at offset 8, so the device finds no such
  // file.
  std::memset(&unknown[4], 0, 132);
  EXPECT_NE(Ask(pb, 1022, 0, unknown).result, 0) << "a file the device does not have";
}

TEST_F(DeviceSimTest, PlaybackSeekJumpsAndCloseStopsTheData) {
  StartSim();
  RawClient c(sim_->ControlPath());
  RawClient pb(sim_->PlaybackPath());
  ASSERT_TRUE(c.ok() && pb.ok());
  const Msg found = Ask(c, 1020, 0, Query(0, {2024, 3, 10, 12, 0, 0}, {2024, 3, 10, 13, 0, 0}));
  ASSERT_EQ(found.payload.size(), 200u);
  Bytes record = found.payload;
  Put32(&record[0], 0);
  ASSERT_EQ(Ask(pb, 1022, 0, record).result, 0);
  PlayedFile file;
  Play(pb, 0, &file, 10);
  ASSERT_GE(file.frames.size(), 10u);
  const size_t beforeSeek = file.frames.size();

  // Seek to 12:17:00; a data message may still be in flight before the answer.
  Bytes seek = record;
  const int when[8] = {2024, 3, 10, 0, 12, 17, 0, 0};
  for (int i = 0; i < 8; ++i) Put32(&seek[136 + 4 * i], static_cast<uint32_t>(when[i]));
  pb.Send(1036, 0, seek);
  Msg m;
  bool answered = false;
  // Up to five messages are read; data messages sent before the seek answer are decoded and
  // acknowledged so the flow does not stall.
  for (int i = 0; i < 5 && !answered && pb.Recv(&m); ++i) {
    if (m.id == 1037) {
      answered = true;
      EXPECT_EQ(m.result, 0);
    } else {
      file.Feed(m);
      pb.Send(1025, 0);
    }
  }
  ASSERT_TRUE(answered);
  // Sixty more frames leave room to reach the key frame stamped 12:17:00.
  Play(pb, 0, &file, beforeSeek + 60);
  bool reached = false;
  for (size_t i = beforeSeek; i < file.frames.size(); ++i)
    reached = reached || (file.frames[i].key && file.frames[i].datetime == Packed(2024, 3, 10, 12, 17, 0));
  EXPECT_TRUE(reached);

  // Close: answered, and the worker gets no more data.
  pb.Send(1032, 0);
  bool closed = false;
  // The close answer may follow data messages still in flight; up to three messages are read to
  // find it.
  for (int i = 0; i < 3 && !closed && pb.Recv(&m, 2000ms); ++i) closed = m.id == 1033;
  ASSERT_TRUE(closed);
  // An acknowledgement after the close must not bring more data.
  pb.Send(1025, 0);
  EXPECT_FALSE(pb.Fill(1, 200ms));
  EXPECT_EQ(sim_->Playback().seeks, 1u);
  EXPECT_EQ(sim_->Playback().closes, 1u);
}

class PreRecordFormatTest : public DeviceSimTest,
                            public ::testing::WithParamInterface<devsim::FrameFormat> {};

TEST_P(PreRecordFormatTest, PreRecordFramesFollowTheAnswerOneMessagePerAcknowledgement) {
  opts_.format = GetParam();
  opts_.preRecordFrames = 30;
  opts_.identity.channelCount = 4;
  opts_.requestLogPath = dir_ + "/requests.jsonl";
  StartSim();
  const std::vector<Bytes> aus = devsim::SplitAccessUnits(ReadFile(ClipPath("clip_1920x1080.h264")));
  RawClient c(sim_->ControlPath());
  ASSERT_TRUE(c.ok());

  Bytes record(8, 0);
  // With four channels, index 4 is past the end and the request fails with -1. Channel 2 is then
  // accepted.
  record[0] = 4;  // one past the last channel
  EXPECT_EQ(Ask(c, 2507, 0, record).result, -1);
  record[0] = 2;
  const Msg answer = Ask(c, 2507, 0, record);
  EXPECT_EQ(answer.id, 2508);
  EXPECT_EQ(answer.result, 0);

  std::vector<Frame> frames;
  std::vector<size_t> ends;
  Bytes stream;
  size_t base = 0, total = 0;
  Msg m;
  while (frames.size() < 30 && c.Recv(&m)) {
    ASSERT_EQ(m.id, 2509);
    EXPECT_EQ(m.channel, 2);
    // Before each acknowledgement the simulator has sent exactly as many messages as the test
    // received, so each message waits for the previous acknowledgement.
    EXPECT_EQ(sim_->PreRecord().messages, ends.size() + 1)
        << "the next message waits for the acknowledgement";
    stream.insert(stream.end(), m.payload.begin(), m.payload.end());
    total += m.payload.size();
    ends.push_back(total);
    ASSERT_TRUE(DecodeFrames(GetParam(), stream, base, &frames)) << "undecodable bytes at " << base;
    if (ends.size() == 1) {
      // An acknowledgement on the wrong channel is counted as stray and releases no message, so
      // the count stays at 1.
      c.Send(2510, 3);  // the wrong channel: nothing more comes
      ASSERT_TRUE(sim_->WaitForRequest(2510, 1s));
      EXPECT_EQ(sim_->PreRecord().strayAcks, 1u);
      EXPECT_EQ(sim_->PreRecord().messages, 1u);
    }
    c.Send(2510, 2);
  }
  ASSERT_EQ(frames.size(), 30u);
  EXPECT_TRUE(stream.empty()) << "the last message ends with the last frame";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].payload, aus[i % aus.size()]);
    EXPECT_EQ(frames[i].key, HasIdrSlice(frames[i].payload));
  }
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].width, 1920);
  // The first message ends inside the second frame.
  EXPECT_GT(ends[0], frames[0].end);
  EXPECT_LT(ends[0], frames[1].end);

  ASSERT_TRUE(sim_->WaitForPreRecord(1, 5s));
  const devsim::PreRecordStats stats = sim_->PreRecord();
  EXPECT_EQ(stats.starts, 1u);
  EXPECT_EQ(stats.messages, ends.size());
  EXPECT_EQ(stats.acks, ends.size());
  EXPECT_EQ(stats.frames, 30u);
  EXPECT_EQ(stats.bytes, total);
  const std::vector<devsim::PreRecordFrame> listed = sim_->PreRecordFrames();
  ASSERT_EQ(listed.size(), 30u);
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t begin = i == 0 ? 0 : frames[i - 1].end;
    EXPECT_EQ(listed[i].channel, 2);
    EXPECT_EQ(listed[i].payloadSize, frames[i].payload.size());
    // frameSize spans from the previous frame's end, so it includes the header and trailer around
    // the payload.
    EXPECT_EQ(listed[i].frameSize, frames[i].end - begin);
    int messages = 0;
    // Message k covers the bytes after ends[k-1] up to ends[k] and touches frame i when the two
    // ranges overlap. A frame from 0 to 5000 with messages ending at 3000 and 8000 counts 2.
    for (size_t k = 0; k < ends.size(); ++k)
      messages += ends[k] > begin && (k == 0 ? 0 : ends[k - 1]) < frames[i].end;
    EXPECT_EQ(listed[i].messages, messages);
  }
  EXPECT_GE(listed[1].messages, 2);

  // The acknowledgements are logged like every other request.
  EXPECT_EQ(sim_->CountRequests(2510), ends.size() + 1);
  std::ifstream f(opts_.requestLogPath);
  size_t logged = 0;
  for (std::string line; std::getline(f, line);)
    logged += line.find("\"id\":2510,\"name\":\"PreRecordAck\"") != std::string::npos;
  EXPECT_EQ(logged, ends.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, PreRecordFormatTest,
                         ::testing::Values(devsim::FrameFormat::kStartCode, devsim::FrameFormat::kTqav));

TEST_F(DeviceSimTest, ProgramServesUntilTerminatedAndCleansUp) {
  // The test runs the simulator as a separate program and redirects its standard output
  // (descriptor 1) to out.txt, where its request log is checked at the end.
  const std::string program = std::string(CAMLINK_BINARY_DIR) + "/tools/devsim/camlink-devsim";
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  const std::string out = dir_ + "/out.txt";
  std::vector<std::string> args = {program,    "--dir", dir_,        "--channels", "2",
                                   "--format", "tqav",  "--seconds", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  const std::string ctl = dir_ + "/.localsdk";
  bool up = false;
  // Up to 250 polls of 20 ms wait for the control socket and the .localsdk2 socket to appear.
  for (int i = 0; i < 250 && !up; ++i) {
    up = access(ctl.c_str(), F_OK) == 0 && access((dir_ + "/.localsdk2").c_str(), F_OK) == 0;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(up);
  if (up) {
    RawClient c(ctl);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(Ask(c, 1003).id, 1004);
  }
  // SIGTERM must make the program exit with status 0 and remove its socket files.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(ctl.c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/.localsdk1").c_str(), F_OK), 0);
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("id=1003"), std::string::npos) << text.str();
}

}  // namespace
