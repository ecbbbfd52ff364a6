/*
 * Serves the versioned download lists from memory. add and its helpers append encoded items under
 * one rising version counter. answer turns a request body into the next reply body. Every public
 * method takes the one mutex, so the items, scripts and the asked and pieces tallies stay
 * consistent while another thread answers. Scripts queued with script are used up one per request
 * of their list, before the regular piece is built.
 */
#include "DownloadSim.h"

#include <algorithm>
#include <cstring>

namespace srvsim {

ListVersion MakeListVersion(uint64_t number) {
  ListVersion v{};
  // Big-endian: byte 7 takes the lowest 8 bits, so 0x100 becomes 00 00 00 00 00 00 01 00.
  for (int i = 0; i < 8; ++i) v[7 - i] = static_cast<uint8_t>(number >> (8 * i));
  return v;
}

uint64_t ListVersionNumber(std::span<const uint8_t> bytes) {
  uint64_t n = 0;
  // A span shorter than 8 bytes gives only the bytes it has, read as a big-endian number.
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) n = (n << 8) | bytes[i];
  return n;
}

uint64_t DownloadSim::add(uint8_t list, Bytes item) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter is shared by all lists, so one list's versions skip the numbers other lists used;
  // answer only compares them, so gaps do no harm.
  const uint64_t version = next_version_++;
  lists_[list].push_back({std::move(item), version});
  return version;
}

uint64_t DownloadSim::add_parameter(uint8_t code, const Bytes &value) {
  // The length byte keeps only the low 8 bits of the value's size.
  Bytes item{code, static_cast<uint8_t>(value.size())};
  item.insert(item.end(), value.begin(), value.end());
  return add(kParameter, std::move(item));
}

namespace {
Bytes PlateField(const std::string &plate) {
  Bytes out(10, 0);
  // Plates longer than 10 bytes are cut, and shorter ones stay NUL-padded.
  std::memcpy(out.data(), plate.data(), std::min<size_t>(plate.size(), 10));
  return out;
}
}  // namespace

uint64_t DownloadSim::add_white_list(const std::string &plate, uint16_t startDay, uint16_t endDay, uint8_t longType,
                                     uint8_t action) {
  Bytes item = PlateField(plate);
  PutU16(item, startDay);
  PutU16(item, endDay);
  item.push_back(longType);
  item.push_back(0);  // vehicle type
  item.push_back(0);  // state
  item.push_back(0);
  item.push_back(0);
  item.push_back(action);
  return add(kWhiteList, std::move(item));
}

uint64_t DownloadSim::add_timed(uint8_t list, const std::string &plate, uint32_t start, uint32_t end,
                                uint8_t recordType, uint8_t state) {
  Bytes item = PlateField(plate);
  PutU32(item, start);
  PutU32(item, end);
  item.push_back(recordType);
  item.push_back(state);
  return add(list, std::move(item));
}

uint64_t DownloadSim::version(uint8_t list) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lists_.find(list);
  if (it == lists_.end() || it->second.empty()) return 0;
  return it->second.back().version;
}

void DownloadSim::script(uint8_t list, ScriptedDownload answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[list].push_back(answer);
}

void DownloadSim::set_piece_limits(size_t items, size_t plainBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_items_ = items;
  max_plain_ = plainBytes;
}

std::vector<uint64_t> DownloadSim::asked(uint8_t list) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = asked_.find(list);
  return it == asked_.end() ? std::vector<uint64_t>{} : it->second;
}

size_t DownloadSim::pieces(uint8_t list) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pieces_.find(list);
  return it == pieces_.end() ? 0 : it->second;
}

std::optional<Bytes> DownloadSim::answer(const Bytes &request) {
  if (request.empty()) return std::nullopt;
  const uint8_t code = request[0];
  if (code != kParameter && code != kWhiteList && code != kPreAuthorization && code != kPrePayment) return std::nullopt;
  // The version stands behind the code, behind the two counts for 0x22.
  const size_t at = code == kWhiteList ? 5 : 1;
  // A request too short to hold 8 version bytes counts as version 0, so it receives every item
  // from the first.
  const uint64_t asked = request.size() >= at + 8 ? ListVersionNumber(std::span<const uint8_t>(request).subspan(at)) : 0;

  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before any script or piece is chosen, so scripted and empty answers also show in
  // asked().
  asked_[code].push_back(asked);
  std::optional<ScriptedDownload> scripted;
  // The script is taken even when it keeps result 2, so each queued entry covers exactly one
  // request.
  if (auto &queue = scripted_[code]; !queue.empty()) {
    scripted = queue.front();
    queue.pop_front();
  }
  Bytes body{code, 0, 0};
  auto result = [&body](uint16_t r) {
    body[1] = static_cast<uint8_t>(r);
    body[2] = static_cast<uint8_t>(r >> 8);
  };
  // A scripted result other than 2 is answered with the bare 3-byte code and result and no items.
  if (scripted && scripted->result != 2) {
    result(scripted->result);
    return body;
  }
  // The piece: the oldest items newer than the device's version.
  size_t count = 0;
  for (const Item &item : lists_[code]) {
    if (item.version <= asked) continue;
    // Example with 20-byte white-list items: each takes 28 bytes with its version, so eight end at
    // 3 + 224 = 227 bytes, under 247, and the ninth stops on the item count.
    if (count == max_items_ || body.size() + item.bytes.size() + 8 > max_plain_) break;
    body.insert(body.end(), item.bytes.begin(), item.bytes.end());
    const ListVersion v = MakeListVersion(item.version);
    body.insert(body.end(), v.begin(), v.end());
    ++count;
  }
  // With a script of result 2, the reply is result 2 even when no newer items are left, which
  // gives an empty piece.
  if (count == 0 && !scripted) {
    result(1);
    return body;
  }
  result(2);
  ++pieces_[code];
  // The cut comes after the piece is counted, so pieces() includes shortened replies.
  if (scripted && scripted->cutBody && body.size() > *scripted->cutBody) body.resize(*scripted->cutBody);
  return body;
}

}  // namespace srvsim
