// What the steps of the day share (DayServerSteps.cpp holds them): a
// vehicle arriving and leaving, the servers' scripted answers, release
// orders and payment notices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DaySteps.h"
#include "LaneDay.h"

namespace day::support {

void Expect(std::vector<Check> &checks, const std::string &step, const std::string &what, bool ok);
// The log words of a remote opening's record before it is stored (UTF-8).
inline constexpr char kRemotePrepared[] = "遥控器开闸 增加通行记录";
// Pass records the lane stored so far, by its log.
size_t RecordsIn(Site &site);
// Whether a pass record was stored since `before` (waits up to 10 s).
bool StoredSince(Site &site, size_t before);
// The plate is read and the vehicle rolls onto loop one (the lane decides).
void Arrive(Day &day, Site &site, const std::string &plate);
// Through the open barrier: over loop two and away.
void Leave(Day &day, Site &site);
// A vehicle the lane lets through by itself; its record is expected with
// the record type and remote flag 0.
void Through(Day &day, Site &site, const std::string &plate, int recordType, const std::string &step,
             std::vector<Check> &checks);

// Items of the server's parameter command (0x24): a byte, a text, a u16.
inline srvsim::ParameterItem Byte(uint8_t code, uint8_t value) { return {code, {value}}; }
inline srvsim::ParameterItem Text(uint8_t code, const std::string &text) {
  return {code, std::vector<uint8_t>(text.begin(), text.end())};
}
inline srvsim::ParameterItem U16(uint8_t code, uint16_t value) {
  return {code, {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)}};
}
// Parameter codes of the devices.
inline constexpr uint8_t kSerialDevice = 33;  // ExistFlag_ReserveRS485: 0, '1' gate board, '2' card reader, '3' scanner, '!' XiRui
inline constexpr uint8_t kEtcType = 90;       // ETC_DeviceType: 0 none, 2 road-side unit, 3 HTTP unit
inline constexpr uint8_t kEtcIp = 91, kEtcPort = 92, kEtcParkId = 93, kEtcLaneId = 94, kEtcMerchantId = 96;
// Authorisation requests (0x33) the site's servers received.
inline size_t Asked(Site &site) {
  return site.lane->cloud().frames(0x33).size() + site.lane->front().frames(0x33).size();
}

// The servers' next answers to a lane's authorisation requests (0x33).
struct Answer {
  uint16_t result;
  uint8_t reason;
};
void Answers(Site &site, const std::vector<Answer> &answers);
// A release order (0x37) for the plate from the front server.
bool Release(Site &site, const std::string &plateUtf8, uint16_t fee);
// A payment notice (0x35) for the plate from the front server: fee in 0.1
// yuan, the payment methods the server offers (0x01 code, 0x20 ETC).
bool Notice(Site &site, const std::string &plateUtf8, uint16_t fee, uint32_t minutes, uint8_t methods = 0x01);

}  // namespace day::support
