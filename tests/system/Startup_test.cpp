#include <gtest/gtest.h>

#include <chrono>

#include "support/SystemFixture.h"

using std::chrono::milliseconds;

// Start-up: the agent reaches the master on 8080, learns the logic server and
// logs in there.
TEST_F(SystemTest, LogsInThroughTheMasterRendezvous) {
  StartSimulators();
  if (IsSkipped()) return;
  StartAgent();
  platsim::Received login;
  ASSERT_TRUE(platform_->Logic().WaitForLogin(milliseconds(20000), &login));
  EXPECT_FALSE(login.msg.params["devId"].empty());
  EXPECT_EQ("8", login.msg.params["devType"]);
  EXPECT_EQ(1u, platform_->Master().Messages().size());
  EXPECT_TRUE(agent_.Running());
}
