#include "support/SystemFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/PrivateNetwork.h"

namespace {

bool SharedRequested() {
  const char* value = std::getenv("CAMLINK_SYSTEST_SHARED");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void SystemTest::SetUp() {
  privateNetwork_ = !SharedRequested() && EnterPrivateNetwork();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The test's files stay in the build directory after it, on the host's
  // side of any mount namespace.
  workDir_ = std::string(CAMLINK_BINARY_DIR) + "/systest-out/" + info->test_suite_name() + "." + info->name();
  std::filesystem::remove_all(workDir_);
  std::filesystem::create_directories(workDir_);

  const std::string deviceDir = CAMLINK_SYSTEST_DEVICE_DIR;
  ASSERT_FALSE(deviceDir.empty());
  // The mount point: never emptied here, other tests may be bound over it.
  std::error_code ignored;
  std::filesystem::create_directories(deviceDir, ignored);
  if (privateNetwork_) {
    const std::string own = workDir_ + "/device";
    std::filesystem::create_directories(own);
    privateDeviceDir_ = BindInPrivateMounts(own, deviceDir);
  }
  if (!privateDeviceDir_) {
    TakeRunLock();
    if (HasFatalFailure()) return;
    std::filesystem::remove_all(deviceDir);
    std::filesystem::create_directories(deviceDir);
  }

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
  ReleaseRunLock();
}

// Without private namespaces every test shares the agent's device directory
// and loopback port 8080 with every other: one test at a time, whatever runs
// them (the lock goes with the process if it dies).
void SystemTest::TakeRunLock() {
  static bool told = false;
  const std::string path = std::string(CAMLINK_BINARY_DIR) + "/systest-out/run.lock";
  if (!told) {
    std::printf("system tests: no private namespaces here, so they run one at a time (lock %s)\n",
                path.c_str());
    std::fflush(stdout);
    told = true;
  }
  runLock_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(runLock_, 0) << path << ": " << std::strerror(errno);
  int r;
  do {
    r = flock(runLock_, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  ASSERT_EQ(r, 0) << path << ": " << std::strerror(errno);
}

void SystemTest::ReleaseRunLock() {
  if (runLock_ < 0) return;
  close(runLock_);
  runLock_ = -1;
}
