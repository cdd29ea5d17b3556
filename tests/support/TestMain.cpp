#include <gtest/gtest.h>

#include <csignal>

// Tests write to sockets whose peers may have gone away; a broken pipe must
// come back as an error, as it does in the agent.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
