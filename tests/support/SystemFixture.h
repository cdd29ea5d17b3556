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
// agent binary. Inside a private network namespace when one can be made
// (fixed ports and broadcasts stay private); on plain loopback otherwise.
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
  devsim::Options deviceOptions_;
  platsim::PlatSimOptions platformOptions_;
  std::unique_ptr<devsim::DeviceSim> device_;
  std::unique_ptr<platsim::PlatSim> platform_;
  AgentProcess agent_;
  std::vector<std::string> agentCommand_;
  std::string workDir_;  // per-test files: agent output, relayed streams
};
