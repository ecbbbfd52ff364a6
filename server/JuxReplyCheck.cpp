#include "JuxReplyCheck.h"

#include <cstring>
#include <initializer_list>

#include "JuxByteOrder.h"
#include "JuxCommandMemory.h"
#include "JuxCommunication.h"
#include "JuxFieldCheck.h"
#include "JuxParameterSetting.h"
#include "JuxWhiteList.h"

namespace {

// The commands the link codes, requests and then replies to the servers'
// orders, each with its place in tOwnFrames.
constexpr uint8_t kOwnFrameCommands[] = {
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
    // Replies (the identify reply goes plain; 0x28 gets none).
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_PARAMETER,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_WHITE_LIST,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_SET_RUNNING_MODE,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_REFRESH_PARKING_SPACE,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_NOTICE_PAY,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION,
    DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE,
};
// The first places hold the lane's requests.
constexpr unsigned kOwnRequestPlaces = 15;
static_assert(sizeof kOwnFrameCommands == kServerOwnFrameCommands);

constexpr unsigned kBlock = 8;

int PlaceOf(uint8_t command) {
  for (unsigned i = 0; i < sizeof kOwnFrameCommands; ++i) {
    if (kOwnFrameCommands[i] == command) return static_cast<int>(i);
  }
  return -1;
}

// The plain blocks as they were coded: the body, then its PKCS#5 padding
// (a whole block of 8s behind a body of whole blocks). Under one nonce (one
// frame key) two cipher blocks are equal exactly when these are, DES being
// a permutation.
unsigned PlainBlocks(const uint8_t *body, uint16_t length, uint64_t out[kServerOwnFrameBlocks]) {
  const unsigned count = length / kBlock + 1;
  if (count > kServerOwnFrameBlocks) return 0;
  const uint8_t pad = static_cast<uint8_t>(kBlock - length % kBlock);
  for (unsigned i = 0; i < count; ++i) {
    uint8_t block[kBlock];
    for (unsigned j = 0; j < kBlock; ++j) {
      const unsigned at = i * kBlock + j;
      block[j] = at < length ? body[at] : pad;
    }
    memcpy(&out[i], block, kBlock);
  }
  return count;
}

// Blocks any frame may carry: eight zeros (zero-filled fields) and a whole
// block of padding (the end of every body of whole blocks). Behind the
// first block also a block of eight bytes with at most one other than zero
// (a flag among zero-filled fields: a door order's order byte) and a last
// block of one byte and seven 7s (a notice's method mask, a release
// order's last time byte): one of a few thousand, which genuine orders end
// in as often as the lane's frames do, and which gives a forgery no more
// than that one byte. As a first block they still count: there the byte is
// the command, and the lane's own last block alone (0x29 and seven 7s)
// would be a whole order. Other last blocks count whatever they hold: the
// padding they carry lets random blocks before them decode to a body of
// the length their padding gives.
bool SharedBlock(uint64_t block) {
  constexpr uint64_t kPaddingBlock = 0x0808080808080808ull;
  return block == 0 || block == kPaddingBlock;
}
bool OneByteBlock(uint64_t block, unsigned dataBytes) {
  if (dataBytes != kBlock && dataBytes != 1) return false;
  uint8_t bytes[kBlock];
  memcpy(bytes, &block, kBlock);
  unsigned nonZero = 0;
  for (unsigned i = 0; i < dataBytes; ++i) nonZero += bytes[i] != 0 ? 1 : 0;
  return nonZero <= 1;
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
    case DEVICE_COMMUNICATION_COMMAND_TERMINAL_REQUEST_PAY_CODE:
      // The payment-code result: command, result, plate (or none), fee; the
      // board shows it whatever the result says.
      return length == 15 && jux::fields::IsPlate(body + 3, 10, true) ? nullptr : kNotItsLayout;
    default:
      // The log report (0x2A) keeps its own handling.
      return nullptr;
  }
}

}  // namespace

void Communication_RememberOwnFrame(DeviceCommServer *link, const uint8_t *body, uint16_t length,
                                    const uint8_t nonce[4]) {
  if (length == 0) return;
  const int place = PlaceOf(body[0]);
  if (place < 0) return;
  OwnFrameRing &ring = link->tOwnFrames[place];
  OwnFrame &kept = ring.tKept[ring.ucNext % kServerOwnFramesKept];
  ring.ucNext = static_cast<uint8_t>((ring.ucNext + 1) % kServerOwnFramesKept);
  kept.ucBlockCount = static_cast<uint8_t>(PlainBlocks(body, length, kept.ullBlocks));
  kept.usLength = kept.ucBlockCount != 0 ? length : 0;
  memcpy(kept.ucNonce, nonce, 4);
  // The bodies are not chosen by whoever sends them back (they cannot
  // code), so a plain 64-bit digest tells them apart.
  kept.ullDigest = CommandMemory_Digest(body, length);
}

const char *Communication_OwnFrameRefusal(const DeviceCommServer *link) {
  const uint16_t length = link->usBodyLength;
  if (length == 0) return nullptr;
  const uint8_t *body = link->ucBody;
  // The whole body: the lane's own request, whatever nonce it carries (the
  // serial is in the plain header, and the sender sets it).
  const int place = PlaceOf(body[0]);
  if (place >= 0) {
    const uint64_t digest = CommandMemory_Digest(body, length);
    for (const OwnFrame &kept : link->tOwnFrames[place].tKept) {
      if (kept.usLength == length && kept.ullDigest == digest) {
        return place < static_cast<int>(kOwnRequestPlaces) ? "the lane's own request" : "the lane's own reply";
      }
    }
  }
  // Any block the lane coded under the frame's nonce, in any of its frames.
  uint64_t blocks[kServerOwnFrameBlocks];
  const unsigned count = PlainBlocks(body, length, blocks);
  bool counts[kServerOwnFrameBlocks];
  bool any = false;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned dataBytes = i + 1 < count ? kBlock : length % kBlock;
    counts[i] = !SharedBlock(blocks[i]) && (i == 0 || !OneByteBlock(blocks[i], dataBytes));
    any = any || counts[i];
  }
  if (!any) return nullptr;
  const uint8_t *nonce = link->ucReceiveHeader + 13;
  for (const OwnFrameRing &ring : link->tOwnFrames) {
    for (const OwnFrame &kept : ring.tKept) {
      if (kept.usLength == 0 || memcmp(kept.ucNonce, nonce, 4) != 0) continue;
      for (unsigned i = 0; i < count; ++i) {
        if (!counts[i]) continue;
        for (unsigned j = 0; j < kept.ucBlockCount; ++j) {
          if (kept.ullBlocks[j] == blocks[i]) return i == 0 ? "the lane's own first block" : "the lane's own block";
        }
      }
    }
  }
  return nullptr;
}

const char *Communication_ReplyRefusal(const DeviceCommServer *link) {
  const uint16_t length = link->usBodyLength;
  if (length == 0) return nullptr;
  const uint8_t *body = link->ucBody;
  if (PlaceOf(body[0]) < 0 || PlaceOf(body[0]) >= static_cast<int>(kOwnRequestPlaces)) return nullptr;
  return LayoutRefusal(body, length);
}
