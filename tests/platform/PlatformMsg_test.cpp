/*
 * Tests the text message writer and reader and the message list passed between threads.
 * BuildMessage turns a PlatformMsg into a fixed-prefix JSON-like line with sorted, quoted params.
 * ParseMessage reads such text back by cutting at fixed markers rather than parsing JSON, so the
 * reader tables pin its exact cutting rules, odd results included. A round-trip test ties the two
 * together. The list tests check FIFO order, copying, count and byte bounds, and each poster's
 * order under two posting threads.
 */
#include "platform/PlatformMsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformMsgList.h"

namespace {

using Params = std::map<std::string, std::string>;

PlatformMsg Msg(int32_t type, Params params) {
  PlatformMsg m;
  m.msgType = type;
  m.params = std::move(params);
  return m;
}

// Every message the writer builds starts with this same 53-character prefix, with its keys in
// sorted order and msgType last before its value.
const char kHead[] = "{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":";

// ---- Writer -------------------------------------------------------------------

TEST(PlatformMsg, BuildWritesTheCompactEnvelope) {
  struct Case {
    const char* name;
    PlatformMsg msg;
    std::string text;
  };
  const std::string head = kHead;
  // Params come out in the map's sorted name order, whatever order they were given in. Each value
  // is quoted as a string even when numeric, and quotes, colons and blanks are copied as they are.
  const Case cases[] = {
      {"TypeZeroNoParams", Msg(0, {}), head + "0,\"params\":{},\"version\":1}"},
      {"NamesSortedValuesQuoted", Msg(1, {{"devType", "8"}, {"devId", "A"}, {"devIndexs", "1"}}),
       head + "1,\"params\":{\"devId\":\"A\",\"devIndexs\":\"1\",\"devType\":\"8\"},\"version\":1}"},
      {"NegativeType", Msg(-2, {{"status", "-2"}}),
       head + "-2,\"params\":{\"status\":\"-2\"},\"version\":1}"},
      {"NothingEscaped", Msg(7, {{"a b", "x\"y:z"}}),
       head + "7,\"params\":{\"a b\":\"x\"y:z\"},\"version\":1}"},
      {"EmptyNameAndValue", Msg(3, {{"", ""}}), head + "3,\"params\":{\"\":\"\"},\"version\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, BuildMessage(c.msg));
  }
  // 79 is the 53-character prefix plus the 26 characters of 0,"params":{},"version":1}.
  EXPECT_EQ(79u, BuildMessage(Msg(0, {})).size());
}

// ---- Reader -------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  int32_t type;
  Params params;
};

TEST(PlatformMsg, ParseFollowsItsCuttingRules) {
  const std::string head = kHead;
  // The first msgType key gives the type, read like atoi: a quoted 3 gives 0, and values above the
  // range clamp to INT32_MAX. A missing key, an empty value or no comma after it gives -1 with
  // empty params. The params body runs from the params object to the next closing brace after the
  // type. It is split at commas, and each piece at its first colon. One character is cut from each
  // end of name and value, so an unquoted 123 becomes 2 and 12 becomes empty.
  const ParseCase cases[] = {
      {"WriterOutput",
       head + "1,\"params\":{\"devId\":\"A\",\"devType\":\"8\"},\"version\":1}",
       1,
       {{"devId", "A"}, {"devType", "8"}}},
      {"ParamNamedMsgType",
       head + "16,\"params\":{\"cameraId\":\"5\",\"msgType\":\"Playback\"},\"version\":1}",
       16,
       {{"cameraId", "5"}, {"msgType", "Playback"}}},
      {"ValueWithTwoColons",
       head + "9,\"params\":{\"time\":\"12:30:45\"},\"version\":1}",
       9,
       {{"time", "12:30:45"}}},
      {"ValueWithOneColon",
       head + "9,\"params\":{\"addr\":\"10.0.0.1:8080\"},\"version\":1}",
       9,
       {{"addr", "10.0.0.1:8080"}}},
      {"NoParamsKey", "{\"msgType\":5,\"version\":1}", 5, {}},
      {"NoTypeKey", "{\"params\":{\"a\":\"b\"},\"version\":1}", -1, {}},
      {"NoCommaAfterType", "{\"params\":{\"a\":\"b\"},\"msgType\":5}", -1, {}},
      {"EmptyTypeText", "{\"msgType\":,\"params\":{\"a\":\"b\"}}", -1, {}},
      {"TypeReadLikeAtoi", "{\"msgType\": -12x,\"params\":{}}", -12, {}},
      {"QuotedTypeHasNoDigits", "{\"msgType\":\"3\",\"params\":{}}", 0, {}},
      {"TypeSaturates", "{\"msgType\":99999999999,\"params\":{}}", INT32_MAX, {}},
      {"EmptyBody", head + "2,\"params\":{},\"version\":1}", 2, {}},
      {"UnquotedNumbersLoseEnds",
       "{\"msgType\":1,\"params\":{\"a\":12,\"b\":123}}",
       1,
       {{"a", ""}, {"b", "2"}}},
      {"BlanksBecomePartOfNameAndValue", "{\"msgType\":1,\"params\":{\"a\" : \"b\"}}", 1, {{"a\"", "\"b"}}},
      {"LaterDuplicateWins", "{\"msgType\":1,\"params\":{\"a\":\"1\",\"a\":\"2\"}}", 1, {{"a", "2"}}},
      {"PieceWithoutColonIgnored",
       "{\"msgType\":1,\"params\":{\"a\":\"b\",junk,\"c\":\"d\"}}",
       1,
       {{"a", "b"}, {"c", "d"}}},
      {"EscapedQuoteNotInterpreted", "{\"msgType\":1,\"params\":{\"a\":\"x\\\"y\"}}", 1, {{"a", "x\\\"y"}}},
      {"ParamsBeforeTypeCutAtBraceAfterType",
       "{\"params\":{\"a\":\"b\"},\"msgType\":3,\"z\":\"y\"}",
       3,
       {{"a", "b\""}, {"msgType", ""}, {"z", "y"}}},
      // A brace between the type and the params object leaves no readable
      // body (it would end before it starts).
      {"BraceBeforeParamsObject", "{\"msgType\":2,\"x\":{},\"params\":{\"a\":\"b\"}}", 2, {}},
      {"Empty", "", -1, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlatformMsg got = ParseMessage(c.text);
    EXPECT_EQ(c.type, got.msgType);
    EXPECT_EQ(c.params, got.params);
  }
}

// The pointer-and-length reader treats the span as C text: it stops at the first NUL or at the end
// of the span, whichever comes first. A null pointer gives type -1.
TEST(PlatformMsg, ParseOfAReceivedPayloadStopsAtItsNul) {
  const std::string text = BuildMessage(Msg(4, {{"k", "v"}}));
  std::string payload = text + '\0';
  PlatformMsg got = ParseMessage(payload.data(), payload.size());
  EXPECT_EQ(4, got.msgType);
  EXPECT_EQ((Params{{"k", "v"}}), got.params);

  // Bytes after the NUL are not part of the text.
  payload = std::string(kHead) + "6,\"params\":{\"k\":\"v\"" + '\0' + "},\"x\":\"y\"}";
  // Here the NUL falls inside the params object, so no closing brace is seen. The params come back
  // empty while the type still reads as 6.
  got = ParseMessage(payload.data(), payload.size());
  EXPECT_EQ(6, got.msgType);
  EXPECT_TRUE(got.params.empty());

  // An unterminated span is read only up to its end.
  got = ParseMessage(text.data(), text.size() - 2);
  EXPECT_EQ(4, got.msgType);
  EXPECT_EQ((Params{{"k", "v"}}), got.params);
  EXPECT_EQ(-1, ParseMessage(nullptr, 5).msgType);
}

TEST(PlatformMsg, ReaderGivesBackWhatTheWriterWrote) {
  // Values with colons, semicolons, non-ASCII bytes or an empty name survive the round trip, as do
  // both int32 extremes. The lowest is written as -2147483647 - 1 because the literal 2147483648
  // does not fit in an int.
  const PlatformMsg cases[] = {
      Msg(0, {}),
      Msg(1, {{"devId", "ABC123"}, {"devType", "9"}, {"devIndexs", "4"}}),
      Msg(-1, {{"x", ""}}),
      Msg(2147483647, {{"", "empty name"}, {"time", "23:59:59"}, {"list", "1;2;3"}}),
      Msg(-2147483647 - 1, {{"errorMsg", "\xb4\xed\xce\xf3"}, {"url", "http://h/p?q=1&r"}}),
  };
  for (const PlatformMsg& m : cases) {
    const std::string text = BuildMessage(m);
    SCOPED_TRACE(text);
    const PlatformMsg got = ParseMessage(text);
    EXPECT_EQ(m.msgType, got.msgType);
    EXPECT_EQ(m.params, got.params);
  }
}

TEST(PlatformMsg, SplitStringKeepsEveryPiece) {
  struct Case {
    std::string text;
    char sep;
    std::vector<std::string> pieces;
  };
  // Each separator starts a new piece, so n separators give n + 1 pieces, empty ones included. The
  // empty text gives one empty piece.
  const Case cases[] = {
      {"", ',', {""}},           {"a", ',', {"a"}},
      {"a,b", ',', {"a", "b"}},  {"a,", ',', {"a", ""}},
      {",a", ',', {"", "a"}},    {"a,,b", ',', {"a", "", "b"}},
      {",", ',', {"", ""}},      {"1;2;3", ';', {"1", "2", "3"}},
      {"1;2;3", ',', {"1;2;3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.pieces, SplitString(c.text, c.sep));
  }
}

// ---- Message list ---------------------------------------------------------------

TEST(PlatformMsgList, IsAFifoOfIndependentCopies) {
  // Each successful PeekMsg takes the oldest message out of the list rather than leaving it there,
  // and it returns false once the list is empty.
  PlatformMsgList list;
  PlatformMsg out;
  EXPECT_FALSE(list.PeekMsg(out));

  PlatformMsg m = Msg(1, {{"a", "1"}});
  list.PostMsg(m);
  m.params["a"] = "changed";  // the list holds its own copy
  list.PostMsg(Msg(2, {}));
  ASSERT_TRUE(list.PeekMsg(out));
  EXPECT_EQ(1, out.msgType);
  EXPECT_EQ("1", out.params["a"]);
  ASSERT_TRUE(list.PeekMsg(out));
  EXPECT_EQ(2, out.msgType);
  EXPECT_TRUE(out.params.empty());
  EXPECT_FALSE(list.PeekMsg(out));
}

// A peer that floods a session with commands (or with one huge text after
// another) fills the list to its bounds; the surplus is dropped, and room
// made by taking messages is usable again.
TEST(PlatformMsgList, StaysWithinItsCountAndByteBounds) {
  struct Case {
    const char* name;
    size_t valueLen;
    size_t expectHeld;
  } cases[] = {
      {"small commands", 10, PlatformMsgList::kDefaultCapacity},
      {"huge texts", 200 * 1024, 2},  // two fit in 512 KiB, a third does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformMsgList list;
    const std::string value(c.valueLen, 'x');
    size_t held = 0;
    // Ten thousand posts go far past either bound, and PostMsg returns false for each one it
    // drops.
    for (int i = 0; i < 10000; ++i) {
      if (list.PostMsg(Msg(i, {{"v", value}}))) ++held;
    }
    EXPECT_EQ(c.expectHeld, held);
    PlatformMsg out;
    ASSERT_TRUE(list.PeekMsg(out));
    EXPECT_EQ(0, out.msgType);  // the oldest stay, the newest were dropped
    // Taking one message frees room for exactly one more of the same size, after which the list is
    // full again.
    EXPECT_TRUE(list.PostMsg(Msg(99999, {{"v", value}})));
    EXPECT_FALSE(list.PostMsg(Msg(99999, {{"v", value}})));
    size_t drained = 0;
    while (list.PeekMsg(out)) ++drained;
    EXPECT_EQ(c.expectHeld, drained);
    EXPECT_TRUE(list.PostMsg(Msg(1, {{"v", value}})));  // empty again: the byte count went back to 0
  }
}

TEST(PlatformMsgList, KeepsEachPostersOrderAcrossThreads) {
  constexpr int kPerThread = 2000;
  // The bounds are set above the 4000 messages the two posters send in all, so no post is dropped
  // and every message must arrive.
  PlatformMsgList list(2 * kPerThread, 64u << 20);  // room for every message
  auto post = [&list](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) list.PostMsg(Msg(i, {{"who", who}}));
  };
  std::thread a(post, "a");
  std::thread b(post, "b");
  std::map<std::string, int> next{{"a", 0}, {"b", 0}};
  int taken = 0;
  PlatformMsg out;
  // The spin cap ends the loop if messages stop arriving, so a lost message fails the counts below
  // instead of hanging. Each poster's msgType values must arrive as 0, 1, 2 and so on, though the
  // two posters may interleave.
  for (int spins = 0; taken < 2 * kPerThread && spins < 10000000; ++spins) {
    if (!list.PeekMsg(out)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(next[out.params["who"]]++, out.msgType);
    ++taken;
  }
  a.join();
  b.join();
  while (list.PeekMsg(out)) ASSERT_EQ(next[out.params["who"]]++, out.msgType);
  EXPECT_EQ(kPerThread, next["a"]);
  EXPECT_EQ(kPerThread, next["b"]);
}

}  // namespace
