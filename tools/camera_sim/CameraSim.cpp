#include "CameraSim.h"

namespace camsim {

CameraSim::CameraSim(std::string address) : address_(address), events_(std::move(address)) {}

CameraSim::~CameraSim() { stop(); }

bool CameraSim::start() { return events_.start(); }

void CameraSim::stop() { events_.stop(); }

}  // namespace camsim
