// The camera stand-in: the camera's network services on one loopback
// address, for tests, benchmarks and the demo. Today it serves the event
// service (TCP 8200); the command (8117) and ONVIF (8080) services join it
// as further TcpService members.
//
// Tests run in parallel by giving each its own address (127.0.0.2,
// 127.0.0.3, ...) with the real ports.
#pragma once

#include <string>

#include "EventService.h"

namespace camsim {

class CameraSim {
 public:
  explicit CameraSim(std::string address);
  ~CameraSim();
  CameraSim(const CameraSim &) = delete;
  CameraSim &operator=(const CameraSim &) = delete;

  // Starts every service; false when one cannot bind.
  bool start();
  void stop();

  const std::string &address() const { return address_; }
  EventService &events() { return events_; }

 private:
  std::string address_;
  EventService events_;
};

}  // namespace camsim
