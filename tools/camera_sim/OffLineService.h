// The camera's event port as the offline-state query meets it: a service
// that takes several clients at once (the event channel's and the query's
// own connection), answers heartbeats and answers the query 0x1057 with the
// chosen state word. Used in place of the event service where a query must
// not replace the channel's connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TcpService.h"

namespace camsim {

using standin::TcpService;

class OffLineService : public TcpService {
 public:
  explicit OffLineService(std::string address, uint16_t port = 8200);
  ~OffLineService() override;

  void set_state(uint32_t state);
  // Header words (size, type) and body of every query received.
  struct Query {
    uint32_t size;
    uint32_t type;
    std::vector<uint8_t> body;
  };
  std::vector<Query> queries() const;

 protected:
  bool on_readable(int client) override;

 private:
  mutable std::mutex mutex_;
  uint32_t state_ = 0;
  std::vector<Query> queries_;
};

}  // namespace camsim
