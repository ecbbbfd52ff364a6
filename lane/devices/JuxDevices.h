// The lane's devices as one: the device step of the main loop and the one
// choice of the parser on the camera's RS232 port.
//
// Adding a device module: put it in this folder (it may include foundation,
// camera and the other device headers, never the lane's), then fill its
// row in JuxDevices.cpp: the step in kDeviceSlots, and for a device on the
// RS232 port its row in kSerialParsers. One line each; the wiring test
// (tests/lane/Wiring_test.cpp) checks that a module whose header is here
// has its row filled and that its step runs from the program's main loop.
#pragma once

#include <cstdint>
#include <span>

#include "JuxDeviceLane.h"

// One device in the main loop's device step.
struct DeviceSlot {
  // The module's header name without ".h" (JuxDoorGate, JuxETC, ...).
  const char *module;
  // Whether the device is configured now; nullptr: always stepped (the
  // module's own driver table decides, as ETC and the card-number readers do).
  bool (*configured)();
  // The module's step; nullptr while the module is not built.
  void (*step)(const DeviceVehicle &vehicle);
};

// One device on the camera's RS232 port, by ExistFlag_ReserveRS485.
struct SerialParserSlot {
  uint8_t device;      // 0 none, '1' gate board, '2' transport-card reader, '3' scanner
  const char *module;  // header name without ".h"; nullptr for "no device"
  // Puts the device's parser into its start state when it is chosen;
  // nullptr while the module is not built.
  void (*start)();
};

// One pass over the configured devices, in the main loop's order: ETC,
// card-number readers, transport-card reader, scanner, gate board. Called
// by the lane once per main-loop step, after the lane state machine.
void StepDevices(const DeviceVehicle &vehicle);

// Chooses the parser of the RS232 port for ExistFlag_ReserveRS485 (0, '1',
// '2', '3'; any other value keeps the card-number readers, which Reader_Init
// sets up, and no RS232 parser of this table). At start-up and whenever the
// server's parameter list sets ExistFlag_ReserveRS485. Only the chosen
// device's step reads the RS232 bytes.
void Devices_SelectSerialParser(uint8_t device);
// The device the RS232 parser serves now (the last choice).
uint8_t Devices_SerialDevice();

// Installs the payment drivers at start-up: ETC_Init, then Reader_Init.
void Devices_InstallDrivers();
// Re-installs the card-number reader (after the list set the RS232 device).
void Devices_ReinstallReader();
// Re-installs the ETC driver (after every parameter list).
void Devices_ReinstallEtc();

// The tables, for the wiring test and the docs.
std::span<const DeviceSlot> Devices_Slots();
std::span<const SerialParserSlot> Devices_SerialParsers();
// Test seam: sees every device step ("StepDevices"), parser choice ("RS232"
// with the device) and driver (re-)installation ("ETC_Init", "Reader_Init")
// in order. nullptr: nobody.
using DevicesTrace = void (*)(const char *event, uint8_t value);
void Devices_SetTrace(DevicesTrace trace);
// How often each slot of Devices_Slots() has stepped (tests).
uint32_t Devices_StepCount(std::size_t slot);
