// The platform's servers in one object: a master, a logic server and any
// number of transfer servers, all served by one loop thread.
//
//   platsim::PlatSim sim;                       // loopback, ephemeral ports
//   sim.Start();
//   sim.Logic().SetCameraListOnLogin({sim.Camera(0, "cam1")});
//   ... point the agent at sim.MasterPort() ...
//   sim.Transfer().WaitForRegistration("cam1", 5s);
//   sim.Transfer().StartStream("cam1");
//   sim.Transfer().WaitForKeyFrames("cam1", 2, 10s);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platsim/LogicServer.h"
#include "platsim/MasterServer.h"
#include "platsim/SimLoop.h"
#include "platsim/TransferServer.h"

namespace platsim {

struct PlatSimOptions {
  std::string bindAddress = "127.0.0.1";
  // Address named in the master's reply and in camera lists; empty: the bind
  // address, or 127.0.0.1 when bound to the wildcard.
  std::string advertiseAddress;
  uint16_t masterPort = 0;  // 0: any free port
  uint16_t logicPort = 0;
  std::vector<uint16_t> transferPorts{0};  // one transfer server per entry
  bool verbose = false;                    // event lines on standard output
};

class PlatSim {
 public:
  explicit PlatSim(PlatSimOptions options = PlatSimOptions());
  ~PlatSim();
  PlatSim(const PlatSim&) = delete;
  PlatSim& operator=(const PlatSim&) = delete;

  // Binds every port and starts the loop thread. The master names the logic
  // server's advertised address and bound port unless told otherwise.
  bool Start(std::string* error = nullptr);
  // Closes all connections and joins the loop thread; also done by the destructor.
  void Stop();

  MasterServer& Master() { return master_; }
  LogicServer& Logic() { return logic_; }
  TransferServer& Transfer(size_t i = 0) { return *transfers_.at(i); }
  size_t TransferCount() const { return transfers_.size(); }
  SimLoop& Loop() { return loop_; }

  uint16_t MasterPort() const { return masterPort_; }
  uint16_t LogicPort() const { return logicPort_; }
  uint16_t TransferPort(size_t i = 0) const { return transferPorts_.at(i); }
  const std::string& AdvertiseAddress() const { return advertise_; }

  // A camera-list row that sends channel index's camera to transfer server i.
  CameraEntry Camera(int index, const std::string& cameraId, size_t transfer = 0) const;

 private:
  PlatSimOptions options_;
  std::string advertise_;
  SimLoop loop_;  // declared first: the servers die before it
  MasterServer master_;
  LogicServer logic_;
  std::vector<std::unique_ptr<TransferServer>> transfers_;
  uint16_t masterPort_ = 0, logicPort_ = 0;
  std::vector<uint16_t> transferPorts_;
  bool started_ = false;
};

}  // namespace platsim
