// The camera's command service (TCP 8117) and ONVIF device service (TCP
// 8080) as the stand-in serves them: each records every request and answers
// as the test chose (right, wrong type, wrong size, or not at all).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceCommands.h"
#include "MessageLog.h"
#include "TcpService.h"
#include "dez_ezeder.h"
#include "evtp.h"

namespace camsim {

using standin::MessageLog;
using standin::TcpService;

enum class ReplyMode {
  kRight,      // the reply code, u32Size 32, the chosen result
  kWrongType,  // the request code echoed
  kWrongSize,  // the reply code with u32Size 36 and 4 more bytes
  kSilent,     // no reply; the connection stays open until the client closes
  kDrip,       // the right reply, one byte every 100 ms
};

struct CommandRequest {
  CameraMessageHeader header;
  std::vector<uint8_t> payload;
  // When its header arrived: a timeline places the command by it.
  std::chrono::steady_clock::time_point at{};
};

class CommandService : public TcpService {
 public:
  explicit CommandService(std::string address, uint16_t port = kCommandServicePort);
  ~CommandService() override;

  // How requests of one code are answered (default: kRight with result 1).
  // The capture trigger 0x1005 is never answered.
  void set_reply(uint32_t request, ReplyMode mode, uint32_t result = 1);
  void set_default_reply(ReplyMode mode, uint32_t result = 1);

  std::vector<CommandRequest> requests() const;
  bool wait_requests(size_t count, int ms) const;
  void clear_requests();

  // The camera's configuration, device and list commands: answered from
  // this state when their reply mode is kRight.
  DeviceState &device() { return device_; }

  // A device on the camera's serial ports: gets the bytes of every
  // pass-through request (port 0 RS485, 1 RS232) as it arrives, on the
  // service's thread, before the request is answered. Empty: none.
  using SerialSink = std::function<void(uint8_t port, const std::vector<uint8_t> &bytes)>;
  void set_serial_sink(SerialSink sink);

 protected:
  bool on_readable(int client) override;

 private:
  struct Reply {
    ReplyMode mode;
    uint32_t result;
  };
  mutable std::mutex mutex_;  // guards the replies
  std::map<uint32_t, Reply> replies_;
  Reply default_{ReplyMode::kRight, 1};
  MessageLog<CommandRequest> requests_;
  DeviceState device_;
  SerialSink serial_sink_;  // guarded by mutex_
};

enum class OnvifMode {
  kOk,      // "HTTP/1.1 200 OK" with a response envelope
  kError,   // "HTTP/1.1 500 Internal Server Error" with a fault
  kSilent,  // no answer
};

struct OnvifRequest {
  std::string head;  // request line and header fields
  std::string body;  // the envelope (Content-Length bytes)
};

class OnvifService : public TcpService {
 public:
  explicit OnvifService(std::string address, uint16_t port = kOnvifServicePort);
  ~OnvifService() override;

  void set_mode(OnvifMode mode);
  std::vector<OnvifRequest> requests() const;
  bool wait_requests(size_t count, int ms) const;

 protected:
  bool on_readable(int client) override;

 private:
  mutable std::mutex mutex_;  // guards the mode
  OnvifMode mode_ = OnvifMode::kOk;
  MessageLog<OnvifRequest> requests_;
};

}  // namespace camsim
