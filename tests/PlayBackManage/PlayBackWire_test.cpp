/*
 * Checks the playback wire helpers. RouteOf sorts received ids, and AnswersRequest pairs answers
 * with requests. BuildMessage and BuildAck lay out a 20-byte header before the payload.
 * ParseDataMessage accepts a data message only when its length covers that payload, and SetWord
 * and GetWord access little-endian 32-bit record words.
 */
#include "PlayBackManage/PlayBackWire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using playback::Route;

TEST(PlayBackWire, RoutesEveryReceivedId) {
  const struct {
    uint16_t id;
    Route route;
  } cases[] = {
      {1023, Route::kOpenAnswer}, {1024, Route::kData},   {1025, Route::kData},   {2552, Route::kData},
      {1031, Route::kAnswer},     {1033, Route::kAnswer}, {1035, Route::kAnswer}, {1037, Route::kAnswer},
      {1039, Route::kAnswer},     {1232, Route::kAnswer}, {2551, Route::kAnswer}, {1022, Route::kIgnore},
      {1026, Route::kIgnore},     {2553, Route::kIgnore}, {0, Route::kIgnore},    {65535, Route::kIgnore},
  };
  // Neighbours of routed ids, such as 1022, 1026 and 2553, must fall to kIgnore.
  for (const auto& c : cases) EXPECT_EQ(c.route, playback::RouteOf(c.id)) << c.id;
}

TEST(PlayBackWire, AnswersMatchTheirRequest) {
  // In these pairs the answer id is its request id plus one.
  EXPECT_TRUE(playback::AnswersRequest(1023, 1022));
  EXPECT_TRUE(playback::AnswersRequest(1033, 1032));
  EXPECT_TRUE(playback::AnswersRequest(2551, 2550));
  EXPECT_FALSE(playback::AnswersRequest(1033, 1022));  // a close answer never completes an open
  EXPECT_FALSE(playback::AnswersRequest(1023, 1036));
  for (uint16_t any : {uint16_t(1035), uint16_t(1039), uint16_t(1232)}) {
    EXPECT_TRUE(playback::AnswersRequest(any, 1022)) << any;
  }
}

TEST(PlayBackWire, BuildsRequestsAndAcknowledgementsByteExactly) {
  const uint8_t payload[3] = {7, 8, 9};
  // Layout: 0xFF 0x01, six zeros, the session little-endian at byte 8, the channel at 12, id 1036
  // = 0x040C at 14, length 3 at 16, and the payload at 20.
  const std::vector<uint8_t> req = playback::BuildMessage(1036, 0x01020304, 5, payload, 3);
  const std::vector<uint8_t> want = {0xFF, 0x01, 0,    0,    0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                                     5,    0,    0x0C, 0x04, 3, 0, 0, 0, 7,    8,    9};
  EXPECT_EQ(want, req);

  // Acknowledging 2552 writes id 2553 (0xF9 0x09), and true sets byte 13 to 1.
  const std::vector<uint8_t> ack = playback::BuildAck(2, 3, 2552, true);
  const std::vector<uint8_t> wantAck = {0xFF, 0x01, 0, 0, 0,    0,    0, 0, 2, 0,
                                        0,    0,    3, 1, 0xF9, 0x09, 0, 0, 0, 0};
  EXPECT_EQ(wantAck, ack);
  EXPECT_EQ(0, playback::BuildAck(2, 3, 1024, false)[13]);
}

TEST(PlayBackWire, DataMessagesAreCheckedAgainstTheirLength) {
  const uint8_t body[4] = {1, 2, 3, 4};
  std::vector<uint8_t> msg = playback::BuildMessage(1024, 0, 6, body, 4);
  msg[13] = 1;
  playback::DataMessage d;
  ASSERT_TRUE(playback::ParseDataMessage(msg.data(), msg.size(), &d));
  EXPECT_EQ(1024, d.msgId);
  EXPECT_EQ(6, d.channel);
  EXPECT_EQ(1, d.endMark);
  EXPECT_EQ(4u, d.payloadLen);
  // The payload points into the caller's buffer, right after the 20-byte header.
  EXPECT_EQ(msg.data() + 20, d.payload);

  // Every cut shorter than the header's length is refused.
  for (size_t len = 0; len < msg.size(); ++len)
    EXPECT_FALSE(playback::ParseDataMessage(msg.data(), len, &d)) << len;
  const std::vector<uint8_t> answer = playback::BuildMessage(1033, 0, 0, nullptr, 0);
  // Id 1033 routes as an answer, so a whole message is still refused.
  EXPECT_FALSE(playback::ParseDataMessage(answer.data(), answer.size(), &d));
}

TEST(PlayBackWire, RecordWordsAreLittleEndian) {
  uint8_t rec[8] = {};
  // Index 1 addresses bytes 4 to 7, and -2 is stored as FE FF FF FF.
  playback::SetWord(rec, 1, -2);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(rec, rec + 8));
  EXPECT_EQ(-2, playback::GetWord(rec, 1));
  playback::SetWord(rec, 0, 0x0A0B0C0D);
  EXPECT_EQ(0x0D, rec[0]);
  EXPECT_EQ(0x0A0B0C0D, playback::GetWord(rec, 0));
}

}  // namespace
