// The server stand-in's side of the device's requests: the lane's requests
// (0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C), the record uploads (0x38 pass
// records, 0x3D deductions) and the direct requests (0x3E payment code, 0x2A
// log report). Bodies are decoded here from their layout alone, with no code
// of the controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ServerCodec.h"

namespace srvsim {

// How one upload frame is answered.
enum class AnswerKind {
  Result,       // the reply with the scripted result and the request's serial
  WrongSerial,  // the reply with result 1 but another serial
  None,         // no reply at all
};
struct UploadAnswer {
  AnswerKind kind = AnswerKind::Result;
  uint16_t result = 1;
};

// What the answers to the device's requests say. Each queue is taken from
// the front, one entry per request; an empty queue answers result 1.
struct RequestScript {
  // 0x2F / 0x33 replies: result and reason byte (byte 23).
  std::deque<uint16_t> authorizationResults;
  uint8_t authorizationReason = 0;
  // 0x2F reply fields (bytes 24-29): vehicle type, plate type, brand,
  // validity end day, record type.
  uint8_t fullVehicleType = 0;
  uint8_t fullPlateType = 0;
  uint8_t fullBrand = 0;
  uint16_t fullValidEndDay = 0;
  uint8_t fullRecordType = 1;
  // 0x34, 0x36, 0x3A, 0x3C replies.
  std::deque<uint16_t> requestResults;
  // Upload replies.
  std::deque<UploadAnswer> passRecordAnswers;
  std::deque<UploadAnswer> payByCardAnswers;
  // The payment-code result sent after each 0x3E, after this delay:
  // result, plate (up to 10 bytes, empty: none) and fee (0.1 yuan).
  uint16_t payCodeResult = 0;
  std::string payCodePlate;
  uint16_t payCodeFee = 0;
  std::chrono::milliseconds payCodeDelay{200};
};

// One pass record as the stand-in decoded it (31 bytes).
struct UploadedPassRecord {
  std::string plate;  // the 10 bytes without trailing NULs
  uint8_t recordType = 0;
  std::string auxPlate;
  uint8_t vehicleType = 0;
  uint8_t color = 0;
  uint8_t brand = 0;
  uint32_t time = 0;
  uint8_t remoteFlag = 0;
  uint8_t reliability = 0;
  uint8_t reserved = 0;
  bool operator==(const UploadedPassRecord &) const = default;
};

// One deduction record as decoded (the 180 bytes the device sends).
struct UploadedDeduction {
  std::string plate;
  uint32_t time = 0;
  uint8_t plateType = 0;
  uint32_t minutes = 0;
  uint16_t parkingFee = 0;
  uint16_t realFee = 0;
  uint16_t discount = 0;
  uint16_t payed = 0;
  uint8_t deductType = 0;
  uint8_t infoVersion = 0;
  uint8_t recordType = 0;
  Bytes deductInfo;  // 150 bytes
};

// One upload frame and how it was answered.
struct PassRecordUpload {
  uint16_t serial = 0;
  uint16_t useCount = 0;
  uint16_t freeCount = 0;
  std::vector<UploadedPassRecord> records;
  bool malformed = false;     // body length not 5 + 31 k with k 1..6
  UploadAnswer answer;
  bool acknowledged = false;  // answered with result 1 and the request's serial
  // The connection it came on (ServerSim::connections() then) and when it
  // was answered: whether the lane can have read the acknowledgement
  // (ServerSim::sent(), ServerSim::frames()).
  int connection = 0;
  std::chrono::steady_clock::time_point at{};
};
struct DeductionUpload {
  uint16_t serial = 0;
  std::optional<UploadedDeduction> record;  // nullopt: malformed body
  UploadAnswer answer;
  bool acknowledged = false;
  // As for PassRecordUpload: the connection it came on and when.
  int connection = 0;
  std::chrono::steady_clock::time_point at{};
};

// Everything the stand-in kept of the requests.
struct RequestLog {
  std::vector<PassRecordUpload> passUploads;
  std::vector<DeductionUpload> deductionUploads;
  std::vector<Frame> payCodes;    // 0x3E requests
  std::vector<Frame> logReports;  // 0x2A requests
};

// Decoders of the upload bodies (also for tests).
std::optional<std::vector<UploadedPassRecord>> DecodePassRecords(const Bytes &body);
std::optional<UploadedDeduction> DecodeDeduction(const Bytes &body);

// The reply body to a lane request (0x2F, 0x33, 0x34, 0x36, 0x3A, 0x3C);
// the script's queues are consumed.
Bytes LaneRequestReply(RequestScript &script, const Frame &request);

// The 15-byte payment-code result: 0x3E, result, plate (10), fee.
Bytes PayCodeResultBody(const RequestScript &script);

}  // namespace srvsim
