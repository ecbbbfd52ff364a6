// The ETC unit of the lane: one record that the lane, the server link and
// the installed unit driver share, and the driver table through which the
// main loop and the tick reach that driver.
//
// The ETC state byte (ucStatus) is how they talk:
//   - the lane asks for a read of the vehicle's on-board unit (16) when a
//     vehicle arrives and a unit is installed, and sets 1 again once it has
//     taken the result (18, 19 or 20);
//   - the server link asks for a deduction (32) on a payment notice while the
//     state is 1, 19 or 35; the lane takes 34, 35 or 36 and sets 1 again;
//     while a deduction is in flight the state is 32 or 33 (a driver keeps
//     its own copy of the order, so a notice arriving meanwhile never changes
//     what it records);
//   - the driver works on 16, 17, 32 and 33 (and on 1, for its own idle
//     work), and leaves every other value alone.
// 0 means no unit: nothing is asked and no driver entry is called.
//
// A unit driver plugs in with a table of five entry points (below), defined
// in its own module and named in kEtcUnits of JuxETC.cpp by its
// ETC_DeviceType. It reaches the lane only through this header: the vehicle
// entry it fills after a read, the payment it deducts, the upload post and
// whether the vehicle of a deduction still waits to pay (ETC_Vehicle,
// ETC_DeductionOrder, ETC_PostDeductionUpload, ETC_VehicleAwaits).
//
// Main thread only, except ETC_DecTimeout, which the 100 ms tick calls once
// a second from its signal handler: the state byte and the operation
// countdown are atomics, and a driver's DecTimeout must be signal-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "BfIniFile.h"
#include "JuxSettings.h"
#include "JuxDeviceLane.h"
#include "JuxVehiclePlateDetect.h"

struct PayByCardRecordEntry;

// ETC_DeviceType values with a unit driver.
inline constexpr uint8_t ETC_DEVICE_TYPE_NONE = 0;
inline constexpr uint8_t ETC_DEVICE_TYPE_MINGCHUANG = 2;  // road-side unit, framed TCP
inline constexpr uint8_t ETC_DEVICE_TYPE_WANJI = 3;       // HTTP unit, JSON

// ETC state byte values.
inline constexpr uint8_t ETC_STATE_NONE = 0;             // no unit installed
inline constexpr uint8_t ETC_STATE_IDLE = 1;             // installed, nothing asked
inline constexpr uint8_t ETC_STATE_READ_REQUEST = 16;    // lane: read the on-board unit
inline constexpr uint8_t ETC_STATE_READING = 17;         // driver: read issued
inline constexpr uint8_t ETC_STATE_READ_OK = 18;         // driver: vehicle entry filled
inline constexpr uint8_t ETC_STATE_READ_FAILED = 19;     // driver
inline constexpr uint8_t ETC_STATE_READ_TIMEOUT = 20;    // driver
inline constexpr uint8_t ETC_STATE_DEDUCT_REQUEST = 32;  // server link: deduct the notice's fee
inline constexpr uint8_t ETC_STATE_DEDUCTING = 33;       // driver: deduction issued
inline constexpr uint8_t ETC_STATE_DEDUCT_OK = 34;       // driver: deducted and recorded
inline constexpr uint8_t ETC_STATE_DEDUCT_FAILED = 35;   // driver
inline constexpr uint8_t ETC_STATE_DEDUCT_TIMEOUT = 36;  // driver

// Bits of ParaCommunication_Status (running block) that report the unit.
inline constexpr uint16_t ETC_STATUS_CONFIGURED = 0x1000;  // a unit type is configured
inline constexpr uint16_t ETC_STATUS_LINK_DOWN = 0x2000;   // configured; a linked driver clears it while up

// Bytes of the driver's receive and transmit buffers.
inline constexpr int kEtcBufferSize = 768;

// The installed driver's entry points (foundation/JuxDriverTable.h shape:
// an empty entry is skipped). None takes arguments: the driver works on
// pPayByETCStatus.
struct EtcDriverTable {
  // Right after installation (the record already holds type, address, port,
  // state 1 and countdown 0): prepare the driver's own state.
  void (*Init)();
  // Once per main-loop step, after the lane state machine, while the state
  // byte is not 0: do what the state byte asks and run the link.
  void (*DealProcess)();
  // Once a second from the tick (signal handler) while the state byte is not
  // 0: decrement usTimeOut and the driver's own countdowns (each when not
  // 0). Only lock-free atomics, no allocation, no lock, no blocking call.
  void (*DecTimeout)();
  // Before the driver is replaced or removed: release its link. The state
  // byte is already 0, so no other entry runs meanwhile.
  void (*Destroy)();
  // After a parameter list that left type, address and port unchanged:
  // apply changed unit settings (merchant, park, lane identities).
  void (*Config)();
};

// The shared record (zeroed at start-up: no unit, no driver).
struct PayByETCStatusType {
  EtcDriverTable Driver;  // the installed driver (EtcDriverTable); all empty when none
  uint8_t DeviceType;             // installed type: 2, 3, or 0 none
  char DeviceIP[32];              // the unit's address, NUL-terminated, from ETC_IP
  uint16_t DevicePort;            // from ETC_Port
  // For the driver's own use (frames from the unit, an HTTP reply body; the
  // command or request text to send).
  uint8_t ucReceiveStatus;
  unsigned char ucReceiveBuffer[kEtcBufferSize];
  uint16_t usReceiveCount;
  uint8_t ucSendFlag;
  unsigned char ucTransmitBuffer[kEtcBufferSize];
  uint16_t usTransmitLength;
  // The ETC state byte (values above).
  std::atomic<uint8_t> ucStatus;
  // Seconds left for the running read or deduction; the driver's DecTimeout
  // decrements it.
  std::atomic<uint16_t> usTimeOut;
};

extern PayByETCStatusType PayByETCStatus;
extern PayByETCStatusType *pPayByETCStatus;

// Start value (first start-up step): the record zeroed, no driver, state 0;
// sets pPayByETCStatus.
void ETC_InitializeRecord();

// Installs, replaces or reconfigures the unit driver by ETC_DeviceType,
// ETC_IP and ETC_Port (start-up, and after every server parameter list):
// unchanged type, address and port call the installed driver's Config;
// otherwise the old driver is destroyed (state 0 first), the record zeroed
// and the new one installed at state 1. Type 0 leaves no unit and clears
// the two status bits; any other type sets them, and a type without a
// driver in this program is logged and leaves no unit.
void ETC_Init();
// The main loop's step: the driver's DealProcess while the state is not 0.
void ETC_DealProcess();
// The tick's second: the driver's DecTimeout while the state is not 0.
// Signal-safe.
void ETC_DecTimeout();

// One deduction at the unit at a time. A driver whose unit may still answer
// an unsettled deduction closes the hand-off: the server link then hands
// no payment notice to the unit (it goes the way of a busy unit: the
// prompt for other means of payment) until the driver opens it again,
// once the outcome is known or its settle time has passed. Open when no
// unit is installed.
void ETC_SetHandOffClosed(bool closed);
bool ETC_HandOffOpen();

// The state byte (what every reader of the ETC state reads).
inline uint8_t ETC_State() { return pPayByETCStatus->ucStatus.load(std::memory_order_acquire); }
inline void ETC_SetState(uint8_t state) { pPayByETCStatus->ucStatus.store(state, std::memory_order_release); }

// ---- unit drivers ---------------------------------------------------------

// Each unit module defines its table under this name (external linkage: its
// source includes this header) and names it in kEtcUnits (JuxETC.cpp).
extern const EtcDriverTable MingChuang_DriverTable;  // ETC_DeviceType 2
extern const EtcDriverTable WanJi_DriverTable;       // ETC_DeviceType 3

// Tests: the driver ETC_Init installs for `type` (a fake driver); nullptr
// gives the program's own back.
void ETC_SetUnitDriver(uint8_t type, const EtcDriverTable *table);

// ---- what a unit driver reaches of the lane ---------------------------------

// The payment a deduction is for: the server's payment notice as the lane
// keeps it, with the exit time and record type stored with it.
struct EtcDeductionOrder {
  unsigned char ucVehiclePlateNumber[10];  // the notice's plate, GBK, no terminator
  uint8_t ucPlateType;                     // notice byte 10
  uint32_t Minutes;                        // parking minutes
  uint16_t ParkingFee;                     // 0.1 yuan, as the notice's four amounts
  uint16_t RealFee;                        // the fee to deduct
  uint16_t Discount;
  uint16_t Payed;
  uint8_t ucPayMethod;
  uint32_t ulExitTime;   // device clock: the capture time stored with the notice
  uint8_t ucRecordType;  // the record-type byte stored with the notice
};

// How the lane answers the driver (bound by the lane's wiring).
struct EtcLaneAccess {
  // The lane's current vehicle entry, never null.
  VehiclePlateEntry *(*Vehicle)();
  // The payment notice of the current exit vehicle.
  void (*DeductionOrder)(EtcDeductionOrder *order);
  // Chooses the online server link (front first; kept as the lane's chosen
  // link) and posts request 0x3D on it; false when no link is online or one
  // of the lane's own requests holds it (the upload follows the heartbeat).
  bool (*PostDeductionUpload)();
  // Whether the vehicle of `order` is still at the barrier waiting to pay
  // (the lane in an exit payment state for that notice: same plate, same
  // exit time).
  bool (*AwaitsPayment)(const EtcDeductionOrder &order);
};
// nullptr: unbound (a scratch vehicle, an empty order, nothing posted).
void ETC_SetLaneAccess(const EtcLaneAccess *access);

// After a read: the driver writes the on-board unit's plate into
// ucVehiclePlateAuxNumber (10 bytes), ucEtcMatch = 2, ucObuPlateType,
// ucObuPlateColor and ulBalance, then sets the state to 18.
VehiclePlateEntry *ETC_Vehicle();
// On a deduction request (state 32): what to deduct.
void ETC_DeductionOrder(EtcDeductionOrder *order);
// After a deduction it stored (PayByCardRecord_AddRecordOrKeep): the upload post.
bool ETC_PostDeductionUpload();
// A deduction that succeeded after the lane stopped waiting for it (its time
// ran out): when the vehicle it was for still waits to pay, the driver sets
// 34 and the lane lets it out; otherwise the record alone tells of it.
bool ETC_VehicleAwaits(const EtcDeductionOrder &order);

// ---- a deduction in flight, as the payment devices' settings file keeps it ----

// The order under the keys of jux::payment::SetOrder (the exit time as
// CaptureTime) and PayMethod.
void ETC_SetOrder(BfIniBatch &batch, const char *section, const EtcDeductionOrder &order);
bool ETC_GetOrder(const char *section, EtcDeductionOrder *order);
// The order as a settled charge keeps it (JuxPaymentState.h).
DevicePaymentOrder ETC_PaymentOrderOf(const EtcDeductionOrder &order);
// The deduction record of an order (DeductType 2 road-side unit, 3 HTTP
// unit), without the unit's reply fields: what the table holds of it, to
// store it or look it up.
void ETC_DeductionRecordOf(const EtcDeductionOrder &order, unsigned char deductType, PayByCardRecordEntry *entry);
// Money a unit took (asked at askedAt) whose vehicle is not let out on it
// now: kept with its order for the server's next notice for that plate.
void ETC_KeepSettledCharge(uint8_t device, uint32_t askedAt, const EtcDeductionOrder &order);
// Seconds of the device clock an unanswered deduction at the road-side unit
// keeps the hand-off closed (its settle time).
inline constexpr uint32_t kEtcSettleSeconds = jux::settings::kEtcSettleSeconds;
