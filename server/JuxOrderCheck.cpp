#include "JuxOrderCheck.h"

#include <strings.h>

#include <cstring>

#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxFieldCheck.h"
#include "JuxParameterSetting.h"
#include "JuxSettings.h"
#include "JuxWhiteList.h"

namespace {

using jux::fields::IsPlate;
using jux::fields::IsText;
using jux::fields::TextKind;

constexpr const char *kNotItsLength = "not its length";
constexpr const char *kNotAPlate = "its plate field holds no plate";
constexpr const char *kOutOfValues = "a field out of its values";

constexpr unsigned kPlateAt = 1;
constexpr unsigned kPlateWidth = 10;
constexpr unsigned kVersionLength = 8;

bool PlateOrNone(const uint8_t *body) { return IsPlate(body + kPlateAt, kPlateWidth, true); }

// 0x30: plate 1-10, 11-30 not read, the order at 31: 1 open, 2 close, 4
// capture, any other value only the reply.
constexpr uint16_t kDoorLength = 32;
const char *DoorRefusal(const uint8_t *body, uint16_t length) {
  if (length != kDoorLength) return kNotItsLength;
  return PlateOrNone(body) ? nullptr : kNotAPlate;
}

// 0x31: the mode at 1: closed, normal, no temporary, no registered vehicles.
const char *RunningModeRefusal(const uint8_t *body, uint16_t length) {
  if (length != 2) return kNotItsLength;
  return body[1] <= 3 ? nullptr : kOutOfValues;
}

// 0x32: 1-8 not read, the temporary and the total free spaces at 9 and 11,
// any u16 each (the heartbeat reply sets the same counts with no bound).
const char *ParkingSpaceRefusal(const uint8_t *, uint16_t length) {
  return length == 13 ? nullptr : kNotItsLength;
}

// 0x35: the 24-byte notice from 1: plate, a byte not read, minutes, four
// amounts (any u16 of 0.1 yuan) and the method mask (every bit has a use).
const char *NoticeRefusal(const uint8_t *body, uint16_t length) {
  if (length != 25) return kNotItsLength;
  if (!PlateOrNone(body)) return kNotAPlate;
  return jux::bytes::GetU32Le(body + 12) <= jux::settings::kServerOrderParkingMinutesMax ? nullptr : kOutOfValues;
}

// 0x37: plate 1-10, the auxiliary field 11-20 (channel 11, fee 12-13, or
// channel 4's text from 12), 21-40 not read, vehicle type, colour and brand
// 41-43 (stored as given), record type 44, time 45-48. Every record type
// means something (1 long-term, 9 violation, any other temporary), and so
// does every channel (one without a prompt leaves the prompt as it was and
// the barrier still opens); channel 4's bytes from 12 are shown only when
// they are a text (a fee there is not). The record time is not bounded by
// the device clock: a lane that reaches only the front server never has
// its clock set, and one that booted far behind would refuse every genuine
// release.
constexpr uint16_t kReleaseLength = 49;
const char *ReleaseRefusal(const uint8_t *body, uint16_t length) {
  if (length != kReleaseLength) return kNotItsLength;
  return PlateOrNone(body) ? nullptr : kNotAPlate;
}

// Whether the program name field holds name, whatever its case.
bool NameIs(const uint8_t *field, const char *name) {
  return strncasecmp(reinterpret_cast<const char *>(field), name, 32) == 0;
}

// 0x72: program name 1-32, MD5 33-65, URL 66-215, size 216-225. The name
// chooses the order the image service carries out: "GET" uploads the
// local file named in the URL field under the object name in the MD5
// field, "PUT" downloads the URL to the path in the MD5 field, any other
// name is a program upgrade (an MD5 of 32 hex digits and an http(s) URL).
const char *UpgradeRefusal(const uint8_t *body, uint16_t length) {
  if (length != 226) return kNotItsLength;
  const uint8_t *name = body + 1;
  const uint8_t *md5 = body + 33;
  const uint8_t *url = body + 66;
  bool ok = IsText(name, 32, TextKind::kName, 1, 31) && IsText(body + 216, 10, TextKind::kDigits, 0, 9);
  if (NameIs(name, "GET")) {
    ok = ok && IsText(md5, 33, TextKind::kAscii, 1, 32) && IsText(url, 150, TextKind::kAscii, 1, 149);
  } else if (NameIs(name, "PUT")) {
    ok = ok && IsText(md5, 33, TextKind::kAscii, 1, 32) && IsText(url, 150, TextKind::kUrl, 8, 149);
  } else {
    ok = ok && IsText(md5, 33, TextKind::kHex, 32, 32) && IsText(url, 150, TextKind::kUrl, 8, 149);
  }
  return ok ? nullptr : kOutOfValues;
}

// 0x25: plate-list items of 28 bytes ending in the version.
const char *WhiteListRefusal(const uint8_t *body, uint16_t length) {
  if (length < 1 + sizeof(PlateListItem) || (length - 1) % sizeof(PlateListItem) != 0) return kNotItsLength;
  for (uint16_t at = 1; at < length; at = static_cast<uint16_t>(at + sizeof(PlateListItem))) {
    if (!IsPlate(body + at, kPlateWidth, false)) return kNotAPlate;
  }
  return nullptr;
}

static_assert(sizeof(PlateListItem) == 28);
static_assert(kVersionLength == kParameterSettingVersionLength);

}  // namespace

const char *Communication_OrderRefusal(const uint8_t *body, uint16_t length) {
  if (length == 0) return nullptr;
  switch (body[0]) {
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_CAMERA_ADDRESS:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD:
      return length == 1 ? nullptr : kNotItsLength;
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER:
      return jux::fields::Parameter_ListRefusal(body + 1, static_cast<uint16_t>(length - 1));
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_WHITE_LIST:
      return WhiteListRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL:
      return DoorRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_RUNNING_MODE:
      return RunningModeRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE:
      return ParkingSpaceRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_NOTICE_PAY:
      return NoticeRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION:
      return ReleaseRefusal(body, length);
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE:
      return UpgradeRefusal(body, length);
    default:
      return nullptr;
  }
}
