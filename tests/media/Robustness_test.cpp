#include <gtest/gtest.h>

#include "ParserTestUtil.h"

using namespace camlink_test;
using namespace parser_test;

// Damaged streams: random byte flips, cut-outs and garbage in device streams
// of both formats. Every payload handed out is read whole (the sanitizer
// build checks the bounds) and must lie inside the bytes fed so far.
TEST(Robustness, CorruptedStreamsAreCutWithinBounds) {
  const Bytes sc = Cat({ScI(1, 300), ScP(2, 120), StartCodeAudioFrame(7, 2, Filler(40).data(), 40),
                        StartCodeInfoFrame(1, Filler(30).data(), 30), ScP(3, 200), ScI(4, 100), ScP(5, 60)});
  TqavHeader text;
  text.kind = kTqavInfo;
  text.infoKind = 6;
  const Bytes textPayload = TqavTextPayload("abcdefgh");
  TqavHeader audio;
  audio.kind = kTqavAudio;
  audio.extension = TqavAudioExtension(1, 14, 2);
  const Bytes tq = Cat({TqI(1, 300), TqP(2, 120), TqavFrame(text, textPayload.data(), textPayload.size()),
                        TqavFrame(audio, Filler(40).data(), 40), TqP(3, 200), TqI(4, 100), TqP(5, 60)});
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    Bytes s = round % 2 ? tq : sc;
    std::uniform_int_distribution<size_t> at(0, s.size() - 1);
    const int flips = 1 + round % 8;
    for (int k = 0; k < flips; ++k) s[at(rng)] = uint8_t(rng());
    if (round % 5 == 0) {
      const size_t from = at(rng) / 2;
      s.erase(s.begin() + from, s.begin() + from + 7);
    }
    H264StreamParser parser(0);
    std::uniform_int_distribution<int> size(1, 97);
    size_t pos = 0;
    unsigned sum = 0;
    while (pos < s.size()) {
      const int n = static_cast<int>(std::min<size_t>(pos == 0 ? 64 : size(rng), s.size() - pos));
      parser.InputData(reinterpret_cast<const char*>(s.data() + pos), n);
      pos += n;
      while (H264_FRAME_INFO* f = parser.GetNextFrame()) {
        ASSERT_GE(f->framelen, 0);
        ASSERT_LE(f->framelen, int(s.size()));
        for (int i = 0; i < f->framelen; ++i) sum += uint8_t(f->pcontent[i]);
      }
    }
    (void)sum;
  }
}
