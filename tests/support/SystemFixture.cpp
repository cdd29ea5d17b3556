#include "support/SystemFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/PrivateNetwork.h"

void SystemTest::SetUp() {
  privateNetwork_ = EnterPrivateNetwork();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  workDir_ = std::string(CAMLINK_BINARY_DIR) + "/systest-out/" + info->test_suite_name() + "." + info->name();
  std::filesystem::remove_all(workDir_);
  std::filesystem::create_directories(workDir_);

  const std::string deviceDir = CAMLINK_SYSTEST_DEVICE_DIR;
  ASSERT_FALSE(deviceDir.empty());
  std::filesystem::remove_all(deviceDir);
  std::filesystem::create_directories(deviceDir);

  deviceOptions_.dir = deviceDir;
  deviceOptions_.requestLogPath = workDir_ + "/device-requests.jsonl";
  platformOptions_.masterPort = 8080;
}

void SystemTest::StartSimulators() {
  device_ = std::make_unique<devsim::DeviceSim>(deviceOptions_);
  std::string error;
  ASSERT_TRUE(device_->Start(&error)) << error;
  platform_ = std::make_unique<platsim::PlatSim>(platformOptions_);
  if (!platform_->Start(&error)) {
    if (!privateNetwork_) GTEST_SKIP() << "master port 8080 is taken on loopback: " << error;
    FAIL() << error;
  }
  if (!workDir_.empty()) platform_->Transfer().SetOutputDir(workDir_);
}

void SystemTest::StartAgent() {
  if (agentCommand_.empty()) agentCommand_ = {CAMLINK_SYSTEST_AGENT};
  ASSERT_TRUE(agent_.Start(agentCommand_, workDir_ + "/agent.log"));
}

void SystemTest::TearDown() {
  agent_.Stop();
  // A sanitizer build of the agent reports on its own output.
  const std::string output = agent_.Output();
  for (const char* report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(CountOccurrences(output, report), 0)
        << "the agent's output holds a sanitizer report: " << report;
  }
  if (HasFailure()) {
    // The per-frame size line would drown everything else.
    std::string out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("sxtLogic->m_w", 0) != 0) out += line + "\n";
    if (out.size() > 4000) out = "..." + out.substr(out.size() - 4000);
    std::printf("---- agent output (tail) ----\n%s\n-----------------------------\n", out.c_str());
  }
  platform_.reset();
  device_.reset();
}
