#include "JuxDevices.h"

#include <array>
#include <atomic>

#include "BfPublicForLinux.h"
#include "JuxDoorGate.h"
#include "JuxETC.h"
#include "JuxLoopLevels.h"
#include "JuxMeetVehicle.h"
#include "JuxPayByCard.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPayByScanCode.h"
#include "JuxReader.h"

namespace {

bool SerialDeviceIs(uint8_t device);
bool DoorGateChosen() { return SerialDeviceIs('1'); }
bool TransportCardChosen() { return SerialDeviceIs('2'); }
bool ScannerChosen() { return SerialDeviceIs('3'); }

// ---- the device step, in the main loop's order ------------------------------
// One row per device module: its header's name, the test of whether it is
// the configured device (nullptr: it steps always and decides itself) and
// its step. tests/lane/Wiring_test.cpp fails for a device header without a
// row here or whose step does not run.
constexpr DeviceSlot kDeviceSlots[] = {
    // ETC table and units: ETC_DealProcess (runs the installed driver).
    {"JuxETC", nullptr, [](const DeviceVehicle &) { ETC_DealProcess(); }},
    // Card-number readers: Reader_DealProcess (runs the installed driver).
    {"JuxReader", nullptr, [](const DeviceVehicle &) { Reader_DealProcess(); }},
    // Transport-card reader on RS232 ('2'): PayByCard_DealProcess.
    {"JuxPayByCard", TransportCardChosen, [](const DeviceVehicle &v) { PayByCard_DealProcess(v); }},
    // Payment-code scanner on RS232 ('3'): PayBySanCode_DealProcess.
    {"JuxPayByScanCode", ScannerChosen, [](const DeviceVehicle &) { PayBySanCode_DealProcess(); }},
    // The loops' levels read from the camera after it came back online, and
    // again while a read failed (LoopLevels_Step; the camera is asked only
    // then).
    {"JuxLoopLevels", nullptr, [](const DeviceVehicle &) { LoopLevels_Step(); }},
    // Peer lane at the far end of the passage: our state again every few
    // seconds (MeetVehicle_Repeat; nothing while the exchange is closed).
    {"JuxMeetVehicle", nullptr, [](const DeviceVehicle &) { MeetVehicle_Repeat(); }},
    // Gate board on RS232 ('1'): the bytes waiting, up to a key frame. The
    // lane handles the gate board's messages right after the device step.
    {"JuxDoorGate", DoorGateChosen, [](const DeviceVehicle &) { DoorGate_DealWaitingBytes(); }},
};

// ---- the RS232 parser, by ExistFlag_ReserveRS485 ----------------------------
// One row per device on the RS232 port: the value that chooses it, its
// module and how its parser starts. The card-number readers are chosen by
// their driver table instead (Devices_ReinstallReader).
constexpr SerialParserSlot kSerialParsers[] = {
    // No device: the gate board's parser off.
    {0, nullptr, [] { DoorGate_SetParserState(DOORGATE_PARSER_OFF); }},
    // Gate board: its parser hunts for a frame head (tDoorGateInfo).
    {'1', "JuxDoorGate", [] { DoorGate_SetParserState(DOORGATE_PARSER_HUNT); }},
    // Transport-card reader: step 0, deduction state 1, count 0, parser 0x10.
    {'2', "JuxPayByCard", PayByCard_StartParser},
    // Payment-code scanner: forwarding byte 0, driver state 1, count 0, parser 0x10.
    {'3', "JuxPayByScanCode", PayByScanCode_Initialize},
};

// ---- the payment drivers ----------------------------------------------------

std::atomic<uint8_t> g_serialDevice{0};
DevicesTrace g_trace = nullptr;
void Trace(const char *event, uint8_t value) {
  if (g_trace != nullptr) g_trace(event, value);
}
std::array<std::atomic<uint32_t>, std::size(kDeviceSlots)> g_stepCounts{};

bool SerialDeviceIs(uint8_t device) { return g_serialDevice.load(std::memory_order_relaxed) == device; }

}  // namespace

void StepDevices(const DeviceVehicle &vehicle) {
  Trace("StepDevices", 0);
  // Deductions the table refused (a full card) are stored again, at most
  // once a second, by whichever driver took them; once stored they are
  // uploaded as any other.
  if (PayByCardRecord_AddKeptRecords() > 0) Device_PostServerRequest(0x3D);
  for (std::size_t i = 0; i < std::size(kDeviceSlots); ++i) {
    const DeviceSlot &slot = kDeviceSlots[i];
    if (slot.step == nullptr) continue;
    if (slot.configured != nullptr && !slot.configured()) continue;
    g_stepCounts[i].fetch_add(1, std::memory_order_relaxed);
    slot.step(vehicle);
  }
}

void Devices_SelectSerialParser(uint8_t device) {
  g_serialDevice.store(device, std::memory_order_relaxed);
  Trace("RS232", device);
  for (const SerialParserSlot &p : kSerialParsers) {
    if (p.device != device) continue;
    Debug_PrintInformation(4, "  Devices_SelectSerialParser: RS232 device %u (%s)\n", device,
                           p.module != nullptr ? p.module : "none");
    if (p.start != nullptr) p.start();
    return;
  }
}

uint8_t Devices_SerialDevice() { return g_serialDevice.load(std::memory_order_relaxed); }

void Devices_InstallDrivers() {
  Devices_ReinstallEtc();
  Devices_ReinstallReader();
}

void Devices_ReinstallReader() {
  Trace("Reader_Init", 0);
  Reader_Init();
}

void Devices_ReinstallEtc() {
  Trace("ETC_Init", 0);
  ETC_Init();
}

void Devices_SetTrace(DevicesTrace trace) { g_trace = trace; }

std::span<const DeviceSlot> Devices_Slots() { return kDeviceSlots; }
std::span<const SerialParserSlot> Devices_SerialParsers() { return kSerialParsers; }

uint32_t Devices_StepCount(std::size_t slot) {
  return slot < g_stepCounts.size() ? g_stepCounts[slot].load(std::memory_order_relaxed) : 0;
}
