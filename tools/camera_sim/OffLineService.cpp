/*
 * Emulates the event port for the offline-state query. on_readable accepts only heartbeats and
 * query 0x1057, each followed by a fixed 132-byte body. It answers heartbeats directly and answers
 * queries with the state word set by set_state. Queries are recorded for tests under the mutex,
 * keeping the size word as sent.
 */
#include "OffLineService.h"

#include "DeviceCommands.h"

namespace camsim {

namespace {
constexpr size_t kBodySize = 132;  // heartbeat and query alike, with u32Size 32
constexpr uint32_t kHeartbeat = 0x1007, kHeartbeatPasswd = 0x1041;

uint32_t word(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

OffLineService::OffLineService(std::string address, uint16_t port)
    : TcpService(std::move(address), port, Clients::kMany) {}

OffLineService::~OffLineService() { stop(); }

void OffLineService::set_state(uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

std::vector<OffLineService::Query> OffLineService::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool OffLineService::on_readable(int client) {
  uint8_t header[32];
  if (!read_exact(client, header, sizeof header, 2000)) return false;
  const uint32_t type = word(header + 4);
  // Any other type stops the read, as does a header or body that comes short or late.
  if (type != kHeartbeat && type != kHeartbeatPasswd && type != code::kOffLine) return false;
  std::vector<uint8_t> body(kBodySize);
  if (!read_exact(client, body.data(), body.size(), 2000)) return false;
  std::vector<uint8_t> answer;
  if (type == code::kOffLine) {
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(Query{word(header), type, body});
    answer = offline_state_reply(state_);
  } else {
    // Heartbeats are answered with result 0 and never recorded.
    answer = reply_header(32, type == kHeartbeat ? 0x1008 : 0x1042, 0);
  }
  return send_to(client, answer);
}

}  // namespace camsim
