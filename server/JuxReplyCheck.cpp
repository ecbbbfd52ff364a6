#include "JuxReplyCheck.h"

#include <cstring>
#include <initializer_list>

#include "JuxByteOrder.h"
#include "JuxCommandMemory.h"
#include "JuxCommunication.h"
#include "JuxParameterSetting.h"
#include "JuxWhiteList.h"

namespace {

// The commands the link codes as requests, each with its place in
// tOwnRequests.
constexpr uint8_t kOwnRequestCommands[] = {
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_LOG_REPORT,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_FULL_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_CANCEL_TEMPORARY_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_OK_BUTTON,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_AUTHENTICATION_EXCEPTION,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REMOTE_KEY_BUTTON,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_BY_CARD_RECORD,
    DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_CODE,
};
static_assert(sizeof kOwnRequestCommands == kServerOwnRequestCommands);

constexpr unsigned kBlock = 8;

int PlaceOf(uint8_t command) {
  for (unsigned i = 0; i < kServerOwnRequestCommands; ++i) {
    if (kOwnRequestCommands[i] == command) return static_cast<int>(i);
  }
  return -1;
}

// The first block as it was coded: the body's first 8 bytes, or a shorter
// body with its PKCS#5 padding. Under one nonce (one frame key) two first
// cipher blocks are equal exactly when these are, DES being a permutation.
void FirstBlock(const uint8_t *body, uint16_t length, uint8_t out[kBlock]) {
  if (length >= kBlock) {
    memcpy(out, body, kBlock);
    return;
  }
  memcpy(out, body, length);
  memset(out + length, static_cast<int>(kBlock - length), kBlock - length);
}

// ---- the reply's own layout ---------------------------------------------------

bool OneOf(uint16_t result, std::initializer_list<uint16_t> acted) {
  for (const uint16_t r : acted) {
    if (r == result) return true;
  }
  return false;
}

// Parameter items (code, n, n value bytes, 8 version bytes) filling the
// piece to its last byte.
bool WholeParameterItems(const uint8_t *items, uint16_t length) {
  uint32_t at = 0;
  while (at < length) {
    if (length - at < kParameterSettingItemMinLength) return false;
    at += kParameterSettingItemMinLength + items[at + 1];
  }
  return length != 0 && at == length;
}

constexpr const char *kNotItsLayout = "not its layout";
constexpr const char *kResultNotActedOn = "a result the lane does not act on";

// A download's reply: a piece (result 2) of whole items, else the three
// bytes of command and result.
const char *DownloadRefusal(uint8_t command, const uint8_t *body, uint16_t length, uint16_t result) {
  if (result == 2) {
    if (length <= 3) return kNotItsLayout;
    const uint16_t piece = static_cast<uint16_t>(length - 3);
    const bool whole = command == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER
                           ? WholeParameterItems(body + 3, piece)
                           : piece % sizeof(PlateListItem) == 0;
    return whole ? nullptr : kNotItsLayout;
  }
  // Result 21 empties the white list only from the parameter and white-list
  // downloads; from the other two it is no result acted on.
  const bool statusError = command == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER ||
                           command == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST;
  if (!OneOf(result, {1, 19}) && !(statusError && result == 21)) return kResultNotActedOn;
  return length == 3 ? nullptr : kNotItsLayout;
}

const char *LayoutRefusal(const uint8_t *body, uint16_t length) {
  const uint8_t command = body[0];
  const uint16_t result = length >= 3 ? jux::bytes::GetU16Le(body + 1) : 0;
  switch (command) {
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_HEART_BEAT:
      if (!OneOf(result, {1, 19, 21})) return kResultNotActedOn;
      return length == 13 ? nullptr : kNotItsLayout;
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_BY_CARD_RECORD:
      if (!OneOf(result, {1, 19, 21})) return kResultNotActedOn;
      return length == 3 ? nullptr : kNotItsLayout;
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_CANCEL_TEMPORARY_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_OK_BUTTON:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_AUTHENTICATION_EXCEPTION:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REMOTE_KEY_BUTTON:
      return OneOf(result, {1, 19}) ? nullptr : kResultNotActedOn;
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_FULL_AUTHORIZATION: {
      if (!OneOf(result, {1, 22, 3, 35, 4, 36, 18, 19})) return kResultNotActedOn;
      // Reason at 23; the full authorisation's vehicle fields up to 43.
      const uint16_t least =
          command == DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_TEMPORARY_AUTHORIZATION ? 24 : 44;
      return length >= least ? nullptr : kNotItsLayout;
    }
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PARAMETER:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_WHITE_LIST:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_REFRESH_PRE_PAYMENT:
      return DownloadRefusal(command, body, length, result);
    default:
      // The payment-code result (0x3E) and the log report (0x2A) keep
      // their own handling.
      return nullptr;
  }
}

}  // namespace

void Communication_RememberOwnRequest(DeviceCommServer *link, const uint8_t *body, uint16_t length,
                                      const uint8_t nonce[4]) {
  if (length == 0) return;
  const int place = PlaceOf(body[0]);
  if (place < 0) return;
  OwnRequestRing &ring = link->tOwnRequests[place];
  OwnRequest &kept = ring.tKept[ring.ucNext % kServerOwnRequestsKept];
  ring.ucNext = static_cast<uint8_t>((ring.ucNext + 1) % kServerOwnRequestsKept);
  kept.usLength = length;
  memcpy(kept.ucNonce, nonce, 4);
  FirstBlock(body, length, kept.ucFirstBlock);
  // The bodies are not chosen by whoever sends them back (they cannot
  // code), so a plain 64-bit digest tells them apart.
  kept.ullDigest = CommandMemory_Digest(body, length);
}

const char *Communication_ReplyRefusal(const DeviceCommServer *link) {
  const uint16_t length = link->usBodyLength;
  if (length == 0) return nullptr;
  const uint8_t *body = link->ucBody;
  const int place = PlaceOf(body[0]);
  if (place < 0) return nullptr;
  uint8_t first[kBlock];
  FirstBlock(body, length, first);
  const uint8_t *nonce = link->ucReceiveHeader + 13;
  const uint64_t digest = CommandMemory_Digest(body, length);
  for (const OwnRequest &kept : link->tOwnRequests[place].tKept) {
    if (kept.usLength == 0 || memcmp(kept.ucFirstBlock, first, kBlock) != 0) continue;
    // Compared by body, whatever serial the frame carries: the serial is in
    // the plain header, and the sender sets it.
    if (kept.usLength == length && kept.ullDigest == digest) return "the lane's own request";
    // Only the first block: a block of eight 8s (the padding of a body of
    // whole blocks) or of zeros ends or fills many genuine replies too.
    if (memcmp(kept.ucNonce, nonce, 4) == 0) return "the lane's own first block";
  }
  return LayoutRefusal(body, length);
}
