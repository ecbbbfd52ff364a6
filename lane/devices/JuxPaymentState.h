// What the payment devices keep across a restart, and the settled charges.
//
// Everything lives in one INI file, the card reader's settings file
// "./WUV80XN.Parameter.PayByCard", each part in a section of its own and
// each change in one synced rewrite (temporary file, fsync, rename): the
// card reader's trade serial number and its write in flight, each ETC
// unit's deduction in flight, and the settled charges below.
//
// A settled charge is money a payment device took whose vehicle was not let
// out on it: a card write or ETC deduction settled at start-up (the program
// was killed while it was on its way), an ETC success that came after its
// vehicle stopped waiting, a deduction recorded just before a kill. It is
// kept with the order it paid (plate, fees, capture time) for a bounded
// time, kSettledChargeStaySeconds of the device clock from when the charge
// was asked for, the same stay: when the server's payment notice for that
// plate comes within it and no opening for the plate came since, the
// vehicle is let out as paid by that charge (no device is asked again). The
// plate read alone opens nothing: the server still decides. After the
// bound the charge is only a recorded deduction; it pays nothing more.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BfIniFile.h"
#include "JuxDeviceLane.h"
#include "JuxSettings.h"

// The payment devices' settings file (the name is the card reader's own).
inline constexpr char PayByCard_ParameterFileName[] = "./WUV80XN.Parameter.PayByCard";

// Seconds of the device clock during which a settled charge, or a card
// write whose outcome is unknown, belongs to the same stay of its vehicle.
inline constexpr uint32_t kSettledChargeStaySeconds = jux::settings::kSettledChargeStaySeconds;

// At most this many settled charges are kept (the oldest goes first).
inline constexpr int kSettledChargeSlots = 4;

// DeductType of the device that took the money.
inline constexpr uint8_t kSettledByCard = 1;
inline constexpr uint8_t kSettledByRoadSideUnit = 2;
inline constexpr uint8_t kSettledByHttpUnit = 3;

struct SettledCharge {
  uint8_t ucDevice;          // kSettledByCard, kSettledByRoadSideUnit or kSettledByHttpUnit
  uint32_t ulChargedAt;      // device clock: when the device was asked for the money
  DevicePaymentOrder tOrder; // the order it paid; its RealFee is the amount taken
};

// Keeps a settled charge (one synced rewrite of the settings file). Any lane
// code may call it for money a device took whose vehicle was not let out on
// it. Not kept (false, logged) when the plate is empty, when an opening for
// that plate came at or after ulChargedAt (the vehicle has gone), or when
// the file cannot be written; the same charge twice is kept once.
bool Payment_KeepSettledCharge(const SettledCharge &charge);
// The charge kept for `plate` (10 bytes) within the stay bound at `now`;
// false when none. Charges past the bound are dropped on the way.
bool Payment_FindSettledCharge(const unsigned char *plate, uint32_t now, SettledCharge *out);
// As Find, and the charge is no longer kept: it pays for this exit.
bool Payment_TakeSettledCharge(const unsigned char *plate, uint32_t now, SettledCharge *out);
// The barrier opened for the vehicle with this plate: a charge kept for it
// pays nothing more, and a charge asked for before now is not kept later.
void Payment_VehicleLetOut(const unsigned char *plate, uint32_t now);
// Forgets the openings remembered in memory (tests, start-up).
void Payment_ForgetOpenings();

// ---- helpers of the settings file, shared by the devices' in-flight records ----

namespace jux::payment {

// Bytes as lowercase hex digits (out has room for 2 n + 1), and back; false
// when the text is not exactly 2 n hex digits.
void PutHex(char *out, const uint8_t *bytes, size_t n);
bool GetHex(const char *text, uint8_t *bytes, size_t n);
// A decimal number of the settings file, at most `limit`; false when the
// key is missing or holds anything else.
bool GetNumber(const char *section, const char *key, uint32_t limit, uint32_t *value);
void SetNumber(BfIniBatch &batch, const char *section, const char *key, uint32_t value);
// The order's fields under the keys PlateNumber, PlateType, Minutes,
// ParkingFee, RealFee, Discount, Payed, CaptureTime and RecordType.
void SetOrder(BfIniBatch &batch, const char *section, const DevicePaymentOrder &order);
bool GetOrder(const char *section, DevicePaymentOrder *order);
// Whether `now` is within the stay of a charge or write asked for at
// `since` (kSettledChargeStaySeconds; a clock set back counts as within).
bool WithinStay(uint32_t since, uint32_t now);
// One synced rewrite of the settings file; false (nothing written) on failure.
bool Commit(const BfIniBatch &batch);

}  // namespace jux::payment
