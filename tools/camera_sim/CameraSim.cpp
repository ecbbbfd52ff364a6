#include "CameraSim.h"

namespace camsim {

CameraSim::CameraSim(std::string address, standin::TcpService::Clients eventClients)
    : address_(address),
      events_(address, kEventServicePort, eventClients),
      commands_(address),
      onvif_(std::move(address)) {
  // The input-level request answers with the inputs the camera last
  // reported (all idle until then).
  events_.set_inputs_listener(
      [this](std::vector<uint8_t> levels) { commands_.device().set_io_body(std::move(levels)); });
}

CameraSim::~CameraSim() { stop(); }

bool CameraSim::start() {
  if (events_.start() && commands_.start() && onvif_.start()) return true;
  stop();
  return false;
}

void CameraSim::stop() {
  onvif_.stop();
  commands_.stop();
  events_.stop();
}

}  // namespace camsim
