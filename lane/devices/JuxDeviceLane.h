// What a device may know of the lane and ask of the server link without
// including either: the dependency runs from the lane down to the devices,
// never back.
//
// - The current vehicle comes down as an argument of the device step
//   (StepDevices, JuxDevices.h): the lane fills a DeviceVehicle from its
//   record every main-loop step. A device keeps no pointer to it.
// - A server request (the deduction upload 0x3D of a transport-card or ETC
//   payment, say) goes into the request mailbox here. The lane takes the
//   mailbox empty right after the device step, in posting order, and posts
//   each code on the online server link exactly as its own requests
//   (Business_PostRequest): without an online link nothing is sent and the
//   record waits in its table for the next upload.
//
// Main thread only (the devices' steps and the lane's step both run there).
#pragma once

#include <cstdint>

#include "JuxVehiclePlateDetect.h"

// The payment the exit vehicle owes: the server's payment notice as the
// lane keeps it, with the capture time and record type stored with it.
struct DevicePaymentOrder {
  unsigned char ucVehiclePlateNumber[10];  // the notice's plate, GBK, no terminator
  uint8_t ucPlateType;                     // notice byte 10
  uint32_t Minutes;                        // parking minutes
  uint16_t ParkingFee;                     // 0.1 yuan, as the notice's four amounts
  uint16_t RealFee;
  uint16_t Discount;
  uint16_t Payed;
  uint32_t ulCaptureTime;  // device clock: the vehicle's capture time stored with the notice
  uint8_t ucRecordType;    // the notice's virtual flag, stored as the record type
};

// The lane's current vehicle as the devices see it, for one step.
struct DeviceVehicle {
  // The current vehicle's plate entry (plate, auxiliary number, capture
  // time); nullptr before the lane has a record.
  const VehiclePlateEntry *pPlate;
  uint8_t ucLaneStatus;     // lane state code (JuxBusiness.h)
  uint8_t ucLaneSubStatus;  // phase inside that state
  bool bEntrance;           // this controller serves an entrance
  // The last payment notice (all zero before one came).
  DevicePaymentOrder tPayment;
};

// Room in the mailbox: one step of every device posting at once.
inline constexpr int kDeviceMailboxSize = 8;

// Posts a record upload (0x3D) for the lane to send; the lane leaves it to
// the next heartbeat while one of its own requests holds the link. false (and
// nothing posted, with a log line) when the mailbox is full.
bool Device_PostServerRequest(uint8_t code);
// The lane's side: the oldest posted code; false when the mailbox is empty.
bool Device_TakeServerRequest(uint8_t &code);
// Empties the mailbox (start-up, tests).
void Device_ClearServerRequests();
