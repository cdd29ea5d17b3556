#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devsim/DeviceSim.h"
#include "platsim/PlatSim.h"
#include "support/AgentProcess.h"

// The whole system for one test: the device simulator on the agent's device
// directory, the platform simulator with its master on port 8080, and the
// agent binary. The agent's device directory and port are compiled in, so a
// test runs alone with them: where namespaces can be made, in a private
// network namespace and a private mount namespace in which the test's own
// directory is bound over the device directory (tests then run in
// parallel); otherwise on plain loopback and the real device directory,
// holding a lock on a file in the build directory so that tests run one at
// a time. CAMLINK_SYSTEST_SHARED=1 in the environment forces the latter.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the two simulators; options may be changed before calling it.
  void StartSimulators();
  // Runs the agent binary, or agentCommand_ when a test has set it (for
  // example the cross-built agent under an emulator).
  void StartAgent();

  bool privateNetwork_ = false;
  bool privateDeviceDir_ = false;
  devsim::Options deviceOptions_;
  platsim::PlatSimOptions platformOptions_;
  std::unique_ptr<devsim::DeviceSim> device_;
  std::unique_ptr<platsim::PlatSim> platform_;
  AgentProcess agent_;
  std::vector<std::string> agentCommand_;
  std::string workDir_;  // per-test files: agent output, relayed streams

 private:
  void TakeRunLock();
  void ReleaseRunLock();

  int runLock_ = -1;  // held while the test uses the shared port and directory
};
