// Pure wire pieces: header codec, reassembler, dispatch table, device information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LocalSDKManage/LocalSdkDeviceInfo.h"
#include "LocalSDKManage/LocalSdkDispatch.h"
#include "LocalSDKManage/LocalSdkOps.h"
#include "LocalSDKManage/LocalSdkReassembler.h"
#include "LocalSDKManage/LocalSdkWire.h"

namespace {

std::vector<uint8_t> Msg(uint16_t id, size_t dataLen, uint8_t fill = 0xAB) {
  std::vector<uint8_t> m(LOCALSDK_HEAD_LEN + dataLen, fill);
  LocalSdkEncodeHeader(LocalSdkRequestHeader(id, static_cast<uint32_t>(dataLen), 0, 0), m.data());
  return m;
}

struct Collect : ILocalSdkMessageSink {
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    ids.push_back(head.MsgId);
    bytes.emplace_back(msg, msg + len);
  }
  void OnCorrupt() override { ++corrupt; }
  std::vector<uint16_t> ids;
  std::vector<std::vector<uint8_t>> bytes;
  int corrupt = 0;
};

TEST(LocalSdkHeader, GoldenBytesAndRoundTrip) {
  LocalSdkHeader head = LocalSdkRequestHeader(1054, 0x01020304, 7, 0xA1B2C3D4);
  head.Stream = 1;
  head.Result = -1013;
  uint8_t out[LOCALSDK_HEAD_LEN];
  std::memset(out, 0xEE, sizeof(out));
  LocalSdkEncodeHeader(head, out);
  const uint8_t golden[LOCALSDK_HEAD_LEN] = {0xFF, 0x01, 0x0B, 0xFC, 0,    0,    0, 0, 0xD4, 0xC3,
                                             0xB2, 0xA1, 7,    1,    0x1E, 0x04, 4, 3, 2,    1};
  EXPECT_EQ(0, std::memcmp(golden, out, sizeof(out)));
  LocalSdkHeader back = LocalSdkDecodeHeader(golden);
  EXPECT_EQ(-1013, back.Result);
  EXPECT_EQ(0xA1B2C3D4u, back.Sequence);
  EXPECT_EQ(7, back.Channel);
  EXPECT_EQ(1, back.Stream);
  EXPECT_EQ(1054, back.MsgId);
  EXPECT_EQ(0x01020304u, back.DataLen);
  // A bare request: only flag, version, id, channel and sequence are set.
  LocalSdkEncodeHeader(LocalSdkRequestHeader(1003, 0, 0, 5), out);
  const uint8_t bare[LOCALSDK_HEAD_LEN] = {0xFF, 1, 0, 0, 0,    0,    0, 0, 5, 0,
                                           0,    0, 0, 0, 0xEB, 0x03, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bare, out, sizeof(out)));
}

TEST(LocalSdkHeader, Validity) {
  LocalSdkHeader head;
  head.DataLen = LOCALSDK_MAX_DATA_LEN;
  EXPECT_TRUE(LocalSdkHeaderValid(head));
  head.DataLen = LOCALSDK_MAX_DATA_LEN + 1;
  EXPECT_FALSE(LocalSdkHeaderValid(head));
  head.DataLen = 0;
  head.HeadFlag = 0x7F;
  EXPECT_FALSE(LocalSdkHeaderValid(head));
}

TEST(LocalSdkReassembler, EverySplitPointDeliversTheSameMessages) {
  std::vector<uint8_t> stream;
  for (auto m : {Msg(1055, 68), Msg(1004, 0), Msg(1002, 172, 0x11)})
    stream.insert(stream.end(), m.begin(), m.end());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
    CLocalSdkReassembler r(buf.data(), buf.size());
    Collect sink;
    r.Feed(stream.data(), cut, sink);
    r.Feed(stream.data() + cut, stream.size() - cut, sink);
    ASSERT_EQ((std::vector<uint16_t>{1055, 1004, 1002}), sink.ids) << "cut " << cut;
    EXPECT_EQ(0u, r.Fill());
  }
}

TEST(LocalSdkReassembler, MessageFillingTheWholeBufferThenMore) {
  std::vector<uint8_t> big = Msg(1014, LOCALSDK_MAX_DATA_LEN, 0x5A);
  ASSERT_EQ(static_cast<size_t>(LOCALSDK_BUF_LEN), big.size());
  std::vector<uint8_t> stream = Msg(1004, 3);
  stream.insert(stream.end(), big.begin(), big.end());
  auto tail = Msg(1013, 0);
  stream.insert(stream.end(), tail.begin(), tail.end());
  std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
  CLocalSdkReassembler r(buf.data(), buf.size());
  Collect sink;
  r.Feed(stream.data(), stream.size(), sink);  // larger than the buffer: appended in turns
  ASSERT_EQ((std::vector<uint16_t>{1004, 1014, 1013}), sink.ids);
  EXPECT_EQ(big, sink.bytes[1]);
  EXPECT_EQ(0, sink.corrupt);
}

// The receive thread reads straight into the buffer's free space: any read
// sizes, up to a message that fills the whole buffer, give the messages that
// Feed gives, and a drained buffer always has room for the next read.
TEST(LocalSdkReassembler, ReadingIntoItsSpaceDeliversTheSameMessages) {
  std::vector<uint8_t> stream;
  for (auto m : {Msg(1004, 3), Msg(1014, LOCALSDK_MAX_DATA_LEN, 0x5A), Msg(1014, 8000, 0x11), Msg(1013, 0)})
    stream.insert(stream.end(), m.begin(), m.end());
  for (size_t readSize : {size_t(1), size_t(19), size_t(20), size_t(4097), size_t(LOCALSDK_BUF_LEN)}) {
    std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
    CLocalSdkReassembler r(buf.data(), buf.size());
    Collect sink;
    size_t pos = 0;
    while (pos < stream.size()) {
      size_t room = 0;
      uint8_t* space = r.Space(&room);
      ASSERT_GT(room, 0u) << "read size " << readSize << " at " << pos;
      size_t n = std::min({room, readSize, stream.size() - pos});
      std::memcpy(space, stream.data() + pos, n);
      r.Commit(n, sink);
      pos += n;
    }
    ASSERT_EQ((std::vector<uint16_t>{1004, 1014, 1014, 1013}), sink.ids) << "read size " << readSize;
    EXPECT_EQ(Msg(1014, LOCALSDK_MAX_DATA_LEN, 0x5A), sink.bytes[1]);
    EXPECT_EQ(Msg(1014, 8000, 0x11), sink.bytes[2]);
    EXPECT_EQ(0u, r.Fill());
    EXPECT_EQ(0, sink.corrupt);
  }
  // A corrupt header read into the space discards what is held, as with Feed.
  std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
  CLocalSdkReassembler r(buf.data(), buf.size());
  Collect sink;
  std::vector<uint8_t> bad = Msg(1004, 0);
  bad[0] = 0x7F;
  size_t room = 0;
  std::memcpy(r.Space(&room), bad.data(), bad.size());
  r.Commit(bad.size(), sink);
  EXPECT_EQ(1, sink.corrupt);
  EXPECT_EQ(0u, r.Fill());
  // More than the room is never counted.
  r.Space(&room);
  r.Commit(room + 100, sink);
  EXPECT_LE(r.Fill(), buf.size());
}

TEST(LocalSdkReassembler, CorruptHeaderDiscardsHeldBytesAndTheRestOfTheRead) {
  std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
  CLocalSdkReassembler r(buf.data(), buf.size());
  Collect sink;
  std::vector<uint8_t> bad = Msg(1004, 0);
  bad[0] = 0x7F;
  r.Feed(bad.data(), 10, sink);  // the start of a corrupt header is held
  std::vector<uint8_t> rest(bad.begin() + 10, bad.end());
  auto good = Msg(1013, 0);
  rest.insert(rest.end(), good.begin(), good.end());  // a good message behind it in the same read
  r.Feed(rest.data(), rest.size(), sink);
  EXPECT_TRUE(sink.ids.empty());
  EXPECT_EQ(1, sink.corrupt);
  EXPECT_EQ(0u, r.Fill());
  r.Feed(good.data(), good.size(), sink);  // a later read is delivered
  EXPECT_EQ((std::vector<uint16_t>{1013}), sink.ids);
}

TEST(LocalSdkReassembler, OversizedLengthIsCorrupt) {
  std::vector<uint8_t> buf(LOCALSDK_BUF_LEN);
  CLocalSdkReassembler r(buf.data(), buf.size());
  Collect sink;
  std::vector<uint8_t> head(LOCALSDK_HEAD_LEN);
  LocalSdkEncodeHeader(LocalSdkRequestHeader(1014, LOCALSDK_MAX_DATA_LEN + 1, 0, 0), head.data());
  r.Feed(head.data(), head.size(), sink);
  EXPECT_EQ(1, sink.corrupt);
  EXPECT_EQ(0u, r.Fill());
}

// Arbitrary bytes never overrun the buffer or deliver a message longer than it.
TEST(LocalSdkReassembler, RandomBytesStayBounded) {
  std::vector<uint8_t> buf(256);
  CLocalSdkReassembler r(buf.data(), buf.size());
  Collect sink;
  uint32_t x = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> chunk(1 + round % 97);
    for (auto& b : chunk) {
      x = x * 1103515245 + 12345;
      b = static_cast<uint8_t>(x >> 16);
      if ((x & 7) == 0) b = 0xFF;
    }
    r.Feed(chunk.data(), chunk.size(), sink);
    ASSERT_LE(r.Fill(), buf.size());
  }
  for (auto& m : sink.bytes) EXPECT_LE(m.size(), buf.size());
}

TEST(LocalSdkDispatch, TableHas209EntriesInTheirGroups) {
  const auto& table = LocalSdkDispatchTable();
  EXPECT_EQ(209u, table.size());
  std::map<uint16_t, LocalSdkHandler> byId(table.begin(), table.end());
  EXPECT_EQ(209u, byId.size());
  using H = LocalSdkHandler;
  const std::pair<uint16_t, H> samples[] = {
      {1002, H::Common},      {1004, H::Common},     {1005, H::Common},     {1063, H::Common},
      {1152, H::Common},      {1608, H::Common},     {2709, H::Common},     {2729, H::Common},
      {1014, H::LiveData},    {1021, H::RecordList}, {2569, H::RecordList}, {1543, H::RecordCount},
      {1557, H::RecordCount}, {1092, H::Serial},     {1576, H::Serial},     {1134, H::Upgrade},
      {1155, H::SnapDone},    {1228, H::Voice},      {2506, H::Notify2506}, {2509, H::PreRecord},
  };
  for (const auto& s : samples) {
    ASSERT_TRUE(byId.count(s.first)) << s.first;
    EXPECT_EQ(s.second, byId[s.first]) << s.first;
  }
  for (uint16_t absent : {1003, 1109, 1533, 1577, 2507, 2711, 2721})
    EXPECT_EQ(0u, byId.count(absent)) << absent;
}

// The catalogue drives cbCommon: its acknowledgement ids must be exactly the device's.
TEST(LocalSdkCatalogue, AcknowledgementsAgreeWithTheDispatchedIds) {
  const std::set<uint16_t> acks = {
      1011, 1013, 1028, 1041, 1043, 1045, 1051, 1057, 1063, 1101, 1103, 1163, 1167, 1171, 1183,
      1187, 1191, 1203, 1207, 1211, 1215, 1219, 1234, 1503, 1507, 1511, 1515, 1519, 1523, 1527,
      1531, 1535, 1547, 1551, 1555, 1561, 1565, 1569, 1573, 1575, 1580, 1582, 1584, 2571, 2603,
      2607, 2611, 2615, 2619, 2623, 2627, 2631, 2633, 2637, 2641, 2645, 2649, 2653, 2657, 2661,
      2665, 2669, 2673, 2677, 2681, 2693, 2695, 2697, 2701, 2703, 2709, 2719, 2725, 2729};
  const std::set<uint16_t> ready = {1107, 1141, 1592, 1594, 1598, 1602, 1608,
                                    2501, 2505, 2512, 2516, 2557, 2561};
  std::map<uint16_t, LocalSdkHandler> byId(LocalSdkDispatchTable().begin(), LocalSdkDispatchTable().end());
  for (uint16_t id : acks) {
    const SdkOp* op = LocalSdkFindResponse(id);
    ASSERT_NE(nullptr, op) << id;
    EXPECT_EQ(RSP_ACK, op->rule) << id;
    EXPECT_EQ(LocalSdkHandler::Common, byId[id]) << id;
  }
  for (uint16_t id : ready) {
    ASSERT_NE(nullptr, LocalSdkFindResponse(id)) << id;
    EXPECT_EQ(RSP_ACK_READY, LocalSdkFindResponse(id)->rule) << id;
  }
  // Rows sharing a response id agree on how it is handled.
  for (const SdkOp& op : kLocalSdkOps) {
    if (op.rsp == 0) continue;
    const SdkOp* first = LocalSdkFindResponse(op.rsp);
    EXPECT_EQ(first->rule, op.rule) << op.name;
    if (op.rule == RSP_COPY) {
      EXPECT_EQ(first->rspSize, op.rspSize) << op.name;
      EXPECT_EQ(first->mismatch, op.mismatch) << op.name;
    }
    // Every answer the client waits for is one the dispatcher delivers, except the
    // rows that are documented never to be recognised.
    bool dispatched = byId.count(op.rsp) != 0;
    if (op.rule == RSP_NOHANDLER) {
      EXPECT_FALSE(dispatched) << op.name;
    } else if (op.rule != RSP_NONE && op.req != 0) {
      EXPECT_TRUE(dispatched) << op.name;
    }
  }
}

TEST(LocalSdkDeviceInfo, OlderLayoutConvertsToTheSameFields) {
  LOCALSDK_DEVICE_INFO_V2 info;
  std::memset(&info, 0, sizeof(info));
  info.Head[0] = 9;
  std::strcpy(info.Text6, "IPC-NAME");
  info.VideoChnNum = 9;
  info.PlayBackChnNum = 4;
  info.AlarmOutNum = 2;
  std::strcpy(info.Text77, "SERIAL");
  std::strcpy(info.DevId, "ABCDEF0123456789");
  info.maxchnum = 64;
  info.Byte159 = 3;
  uint8_t v1[LOCALSDK_DEVICE_INFO_V1_LEN];
  LocalSdkEncodeDeviceInfoV1(info, v1);
  // Golden offsets of the older layout.
  EXPECT_EQ(0, std::memcmp(v1 + 109, "ABCDEF0123456789", 17));
  EXPECT_EQ(64, v1[126]);
  EXPECT_EQ(9, v1[70]);

  LOCALSDK_DEVICE_INFO_V2 from140, from172;
  ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(v1, sizeof(v1), &from140));
  ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(reinterpret_cast<const uint8_t*>(&info), sizeof(info), &from172));
  for (const LOCALSDK_DEVICE_INFO_V2* d : {&from140, &from172}) {
    EXPECT_EQ("ABCDEF0123456789", LocalSdkDeviceId(*d));
    EXPECT_EQ(9, d->VideoChnNum);
    EXPECT_EQ(4, d->PlayBackChnNum);
    EXPECT_EQ(2, d->AlarmOutNum);
    EXPECT_EQ(64, d->maxchnum);
    EXPECT_EQ(3, d->Byte159);
    EXPECT_STREQ("SERIAL", d->Text77);
    EXPECT_STREQ("IPC-NAME", d->Text6);
  }
  uint8_t wrong[141] = {};
  LOCALSDK_DEVICE_INFO_V2 untouched = from140;
  EXPECT_EQ(LOCALSDK_ERR_SIZE, LocalSdkDecodeDeviceInfo(wrong, sizeof(wrong), &untouched));
  EXPECT_EQ(0, std::memcmp(&untouched, &from140, sizeof(untouched)));
}

// A device may fill all 17 bytes of its identifier and write no zero: every
// character counts, in both layouts and when converting between them, and the
// byte after the field is never taken for part of it.
TEST(LocalSdkDeviceInfo, IdentifierKeepsAllSeventeenBytes) {
  struct Case {
    const char* name;
    std::string field;  // the 17 bytes as the device writes them
    std::string id;
  };
  const Case cases[] = {
      {"16 characters and a zero", std::string("ABCDEF0123456789\0", 17), "ABCDEF0123456789"},
      {"17 characters, no zero", "ABCDEF0123456789Z", "ABCDEF0123456789Z"},
      {"short, junk after the zero", std::string("CAM1\0junkjunkjunk", 17), "CAM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.field.size(), 17u);
    // 'M' (not 64) right after the field in both layouts: the generation byte.
    std::vector<uint8_t> v2(LOCALSDK_DEVICE_INFO_V2_LEN, 0), v1(LOCALSDK_DEVICE_INFO_V1_LEN, 0);
    v2[70] = v1[70] = 4;
    std::memcpy(&v2[141], c.field.data(), 17);
    v2[158] = 'M';
    std::memcpy(&v1[109], c.field.data(), 17);
    v1[126] = 'M';

    LOCALSDK_DEVICE_INFO_V2 from172, from140;
    ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(v2.data(), v2.size(), &from172));
    ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(v1.data(), v1.size(), &from140));
    for (const LOCALSDK_DEVICE_INFO_V2* d : {&from172, &from140}) {
      EXPECT_EQ(c.id, LocalSdkDeviceId(*d));
      EXPECT_EQ('M', d->maxchnum);
      EXPECT_EQ(4, d->VideoChnNum);
    }
    // Written back in the older layout, the identifier takes the same bytes
    // (junk after a zero is not carried).
    uint8_t back[LOCALSDK_DEVICE_INFO_V1_LEN];
    LocalSdkEncodeDeviceInfoV1(from172, back);
    std::string written(reinterpret_cast<const char*>(back + 109), 17);
    EXPECT_EQ(c.id + std::string(17 - c.id.size(), '\0'), written);
    EXPECT_EQ('M', back[126]);
  }
}

TEST(LocalSdkDeviceInfo, UnterminatedTextsStayInsideTheirFields) {
  uint8_t raw[LOCALSDK_DEVICE_INFO_V2_LEN];
  std::memset(raw, 'A', sizeof(raw));
  LOCALSDK_DEVICE_INFO_V2 out;
  ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(raw, sizeof(raw), &out));
  EXPECT_EQ(std::string(17, 'A'), LocalSdkDeviceId(out));  // the identifier may fill its field
  EXPECT_EQ(31u, strlen(out.Text6));
  uint8_t v1[LOCALSDK_DEVICE_INFO_V1_LEN];
  std::memset(v1, 'B', sizeof(v1));
  ASSERT_EQ(0, LocalSdkDecodeDeviceInfo(v1, sizeof(v1), &out));
  EXPECT_EQ(std::string(17, 'B'), LocalSdkDeviceId(out));
  EXPECT_EQ(32u, strlen(out.Text77));  // a full 32-byte field, terminated in the wider one
  EXPECT_EQ(0, out.Reserved160[0]);
}

}  // namespace
