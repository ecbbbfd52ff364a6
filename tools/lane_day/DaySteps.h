// The steps of the demo day, shared by the demo program and the end-to-end
// test: each drives the stand-ins like the vehicles and servers of a day
// and checks what the programs did.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LaneDay.h"

namespace day {

// One expectation of a step and whether it held.
struct Check {
  std::string step;
  std::string what;
  bool ok = false;
};

// Plates of the day (UTF-8): the white-listed car (in every lane's white
// list from the start), the temporary car, the car let in by a release
// order, the car the white-list download brings.
inline constexpr char kWhiteListed[] = "粤A00001";
inline constexpr char kTemporary[] = "粤B20002";
inline constexpr char kReleased[] = "粤B30003";
inline constexpr char kDownloaded[] = "粤B40004";
// The devices' plates: paid by transport card, through the ETC road-side
// unit, through the ETC HTTP unit, by a scanned payment code; the car the
// gate board's remote key lets in; the card number a card-number reader
// reads (in every lane's white list from the start, as kWhiteListed).
inline constexpr char kCardPayer[] = "粤B50005";
inline constexpr char kRsuPayer[] = "粤B60006";
inline constexpr char kHttpPayer[] = "粤B70007";
inline constexpr char kScanPayer[] = "粤B80008";
inline constexpr char kRemoteOpened[] = "粤B90009";
inline constexpr char kListedCard[] = "12345678";

// Runs every step of the day in order; the checks of all steps, in order.
std::vector<Check> RunDay(Day &day);

// The steps (DaySteps.cpp, DayServerSteps.cpp), in the day's order.
void WhiteListedInAndOut(Day &day, std::vector<Check> &checks);
void TemporaryRefusedThenGranted(Day &day, std::vector<Check> &checks);
void NoPlateCar(Day &day, std::vector<Check> &checks);
void ReleaseOrder(Day &day, std::vector<Check> &checks);
void PaymentAtTheExit(Day &day, std::vector<Check> &checks);
void ForcedPassage(Day &day, std::vector<Check> &checks);
void ServerAwayAndBack(Day &day, std::vector<Check> &checks);
void WhiteListDownload(Day &day, std::vector<Check> &checks);
// The devices (DayDeviceSteps.cpp), each switched on by the server's
// parameter command when its step begins.
void CardPaysAtTheExit(Day &day, std::vector<Check> &checks);
void EtcUnitsPay(Day &day, std::vector<Check> &checks);
void ScannedPaymentCode(Day &day, std::vector<Check> &checks);
void CardNumberLetsIn(Day &day, std::vector<Check> &checks);
void GateBoardRemoteKey(Day &day, std::vector<Check> &checks);
void SingleLanePassage(Day &day, std::vector<Check> &checks);

// The day's closing checks: every stored record reached a server, every
// picture sent is in storage and byte for byte the one on the card, none
// twice; every deduction a device made reached a server once with its fee
// and type, and the lanes' deduction tables agree with what the servers
// acknowledged. Waits up to limit_ms for the uploads to finish.
std::vector<Check> CloseDay(Day &day, int limit_ms);

// Soak: `vehicles` vehicles through both lanes in turn, the servers
// dropping every serverDropEvery vehicles and the camera link every
// cameraDropEvery; prints progress and the report.
struct SoakReport {
  int vehicles = 0;
  Totals totals;
  long rssStartKiB[4] = {0, 0, 0, 0};  // entrance lane, entrance image, exit lane, exit image
  long rssEndKiB[4] = {0, 0, 0, 0};
  double cpuSeconds[4] = {0, 0, 0, 0};
  double seconds = 0;
  // The exit's paying vehicles: paid through a device, released by the
  // server after a device did not pay, driven through (servers away); the
  // device faults injected.
  int paid = 0, released = 0, forced = 0, deviceFaults = 0;
  // Fault name -> times injected and paying vehicles that came while it
  // lasted; second payment notices sent during a deduction.
  std::map<std::string, std::pair<int, int>> faultsByKind;
  int secondNotices = 0;
  // The exit's lane killed at deduction steps (Day::KillLane), and
  // paid cars that left through the barrier opened just before the kill.
  int laneKills = 0, leftWhileDown = 0;
  std::string error;  // why the devices could not take part
};
// deviceFaultEvery < 0: the exit's vehicles pay nothing (every vehicle is
// a forced passage); 0: they pay through the exit's devices in turn
// (SoakFaults.h); N > 0: as 0, and every N paying vehicles the device whose
// turn begins goes wrong for two vehicles.
SoakReport Soak(Day &day, int vehicles, int serverDropEvery, int cameraDropEvery, int deviceFaultEvery = -1);

}  // namespace day
