#include "platform/StatusLine.h"

#include <gtest/gtest.h>

#include <string>

// Values come from peers (camera ids from the platform, file names from the
// device): none may break the line or the key=value split.
TEST(StatusLine, PeerValuesNeverBreakTheLineOrAPair) {
  struct Case {
    std::string value;
    const char* shown;
  };
  const Case cases[] = {
      {"cam-1", "cam-1"},
      {"", "-"},
      {"two words", "two?words"},
      {"line\nbreak", "line?break"},
      {std::string("nul\0x", 5), "nul?x"},
      {"tab\there", "tab?here"},
      {"\xc9\xe8\xb1\xb8", "????"},
      {"a=b", "a=b"},
  };
  for (const Case& c : cases) {
    StatusLine line("camera");
    line.Add("id", c.value).Add("n", 3);
    EXPECT_EQ(line.Text(), std::string("camera id=") + c.shown + " n=3\n") << c.shown;
  }
}

TEST(StatusLine, NumbersAndSpeeds) {
  StatusLine line("playback");
  line.Add("frames", uint64_t{18446744073709551615u}).Add("age", int64_t{-1}).Add("speed", 0.5).Add("x", 2.0);
  EXPECT_EQ(line.Text(), "playback frames=18446744073709551615 age=-1 speed=0.5 x=2\n");
}
