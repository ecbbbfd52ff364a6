// The camera stand-in: the camera's network services on one loopback
// address, for tests, benchmarks and the demo: the event service (TCP 8200),
// the command service (TCP 8117) and the ONVIF device service (TCP 8080).
//
// Tests run in parallel by giving each its own address (127.0.0.2,
// 127.0.0.3, ...) with the real ports.
//
// The input-level request (0x1045) answers with the levels of the last IO
// event pushed, sent to a client or not (the camera's inputs changed all
// the same); all idle before the first.
#pragma once

#include <string>

#include "CommandService.h"
#include "EventService.h"
#include "Payloads.h"

namespace camsim {

class CameraSim {
 public:
  // eventClients: whether the event service keeps one client (a new one
  // replaces it; the tests) or serves every client at once (the program:
  // both programs of a camera hold an event channel).
  explicit CameraSim(std::string address,
                     standin::TcpService::Clients eventClients = standin::TcpService::Clients::kOne);
  ~CameraSim();
  CameraSim(const CameraSim &) = delete;
  CameraSim &operator=(const CameraSim &) = delete;

  // Starts every service; false when one cannot bind.
  bool start();
  void stop();

  const std::string &address() const { return address_; }
  EventService &events() { return events_; }
  CommandService &commands() { return commands_; }
  OnvifService &onvif() { return onvif_; }

 private:
  std::string address_;
  EventService events_;
  CommandService commands_;
  OnvifService onvif_;
};

}  // namespace camsim
