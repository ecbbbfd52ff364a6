// The server side of the versioned downloads: the parameter list (request
// 0x21), the white list (0x22), the pre-authorisations (0x27) and the
// pre-payments (0x3B).
//
// Each list holds items, each stamped with the version it was added in
// (8 bytes, a big-endian counter; the first item gets 0x100, so the all-zero
// version and 00..01 both ask for everything). A request carries the
// device's version; the answer is result 2 with the next piece of items
// newer than it, each followed by its own version (at most 8 items and 247
// plain body bytes), or result 1 when nothing newer is left. Scripted
// results replace the regular answer one request at a time.
//
// Written from the protocol description; it shares no code with the
// controller. Thread-safe: the server stand-in answers on its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ServerCodec.h"

namespace srvsim {

using ListVersion = std::array<uint8_t, 8>;
ListVersion MakeListVersion(uint64_t number);
uint64_t ListVersionNumber(std::span<const uint8_t> bytes);  // the first 8 bytes

// One scripted answer: result (1 done, 2 piece, or any other code) and, for
// a piece, the body cut to this many bytes.
struct ScriptedDownload {
  uint16_t result = 2;
  std::optional<size_t> cutBody;
};

class DownloadSim {
 public:
  static constexpr uint8_t kParameter = 0x21;
  static constexpr uint8_t kWhiteList = 0x22;
  static constexpr uint8_t kPreAuthorization = 0x27;
  static constexpr uint8_t kPrePayment = 0x3B;

  // Adds an item (without its version) to a list; it gets the list's next
  // version, which is returned.
  uint64_t add(uint8_t list, Bytes item);
  // One parameter item: code, n, value.
  uint64_t add_parameter(uint8_t code, const Bytes &value);
  // One 20-byte plate item of the white list: plate (10 bytes, NUL-padded),
  // start and end day (u16, days since 2000-01-01), long type, vehicle type,
  // state, two unused bytes, action (2 removes).
  uint64_t add_white_list(const std::string &plate, uint16_t startDay, uint16_t endDay, uint8_t longType = 1,
                          uint8_t action = 0);
  // One 20-byte item of the pre-authorisation or pre-payment list: plate,
  // start and end (u32 device-clock seconds), record type, state (0 add).
  uint64_t add_timed(uint8_t list, const std::string &plate, uint32_t start, uint32_t end, uint8_t recordType = 3,
                     uint8_t state = 0);

  // The version of a list's newest item (0 for an empty list).
  uint64_t version(uint8_t list) const;
  // Answers scripted for the next requests of a list, in order.
  void script(uint8_t list, ScriptedDownload answer);
  void set_piece_limits(size_t items, size_t plainBytes);

  // The versions the device asked with, per list, in order.
  std::vector<uint64_t> asked(uint8_t list) const;
  // Pieces (result 2) answered per list.
  size_t pieces(uint8_t list) const;

  // The reply body to a request body, or nullopt for a request that is no
  // download.
  std::optional<Bytes> answer(const Bytes &request);

 private:
  struct Item {
    Bytes bytes;
    uint64_t version;
  };
  mutable std::mutex mutex_;
  std::map<uint8_t, std::vector<Item>> lists_;
  std::map<uint8_t, std::deque<ScriptedDownload>> scripted_;
  std::map<uint8_t, std::vector<uint64_t>> asked_;
  std::map<uint8_t, size_t> pieces_;
  uint64_t next_version_ = 0x100;
  size_t max_items_ = 8;
  size_t max_plain_ = 247;
};

}  // namespace srvsim
