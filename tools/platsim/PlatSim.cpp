/*
 * Bundles one SimLoop with a master server, a logic server and one transfer server per requested
 * port, all sharing that loop. Start binds the listeners in the order master, logic, transfers,
 * tells the master which logic address to hand out, and then starts the loop thread. Camera builds
 * entries that point clients at one of the bound transfer servers.
 */
#include "platsim/PlatSim.h"

namespace platsim {

PlatSim::PlatSim(PlatSimOptions options) : options_(std::move(options)), master_(loop_), logic_(loop_) {
  advertise_ = options_.advertiseAddress;
  if (advertise_.empty()) advertise_ = options_.bindAddress == "0.0.0.0" ? "127.0.0.1" : options_.bindAddress;
  for (size_t i = 0; i < options_.transferPorts.size(); ++i)
    transfers_.push_back(std::make_unique<TransferServer>(loop_));
  loop_.SetVerbose(options_.verbose);
}

PlatSim::~PlatSim() {
  Stop();
}

bool PlatSim::Start(std::string* error) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  if (started_) return true;
  // Listen returns the port actually bound, which matters when 0 asks for an ephemeral port, and
  // returns 0 on failure.
  masterPort_ = loop_.Listen(options_.bindAddress, options_.masterPort, &master_, &err);
  // On an early return, listeners already opened stay registered with the loop; Stop, also run by
  // the destructor, closes them.
  if (masterPort_ == 0) return false;
  logicPort_ = loop_.Listen(options_.bindAddress, options_.logicPort, &logic_, &err);
  if (logicPort_ == 0) return false;
  for (size_t i = 0; i < transfers_.size(); ++i) {
    uint16_t port = loop_.Listen(options_.bindAddress, options_.transferPorts[i], transfers_[i].get(), &err);
    if (port == 0) return false;
    transferPorts_.push_back(port);
  }
  // Has to follow the logic Listen so that the bound port, not the requested one, is advertised.
  master_.SetLogicAddress(advertise_, logicPort_);
  if (!loop_.Start(&err)) return false;
  started_ = true;
  loop_.Logf("platsim: master %s:%u, logic %s:%u, %zu transfer server(s) from port %u",
             options_.bindAddress.c_str(), masterPort_, options_.bindAddress.c_str(), logicPort_,
             transferPorts_.size(), transferPorts_.empty() ? 0u : unsigned(transferPorts_[0]));
  return true;
}

void PlatSim::Stop() {
  loop_.Stop();
}

CameraEntry PlatSim::Camera(int index, const std::string& cameraId, size_t transfer) const {
  // transfer indexes the bound ports; at() throws std::out_of_range if it is too large or Start
  // has not bound them.
  return {std::to_string(index), cameraId, advertise_, std::to_string(transferPorts_.at(transfer))};
}

}  // namespace platsim
