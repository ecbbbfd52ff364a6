#include "JuxReplyCheck.h"

#include <cstring>
#include <initializer_list>

#include "BfPublicForLinux.h"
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

}  // namespace

bool Communication_CommandOfTheTable(uint8_t code) {
  static constexpr uint8_t kTable[] = {
      0x10, 0x11, 0x13, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2F, 0x30,
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x72,
  };
  for (const uint8_t c : kTable) {
    if (c == code) return true;
  }
  return false;
}

namespace {

// The plain block at index i as it was coded: the body, then its PKCS#5
// padding (a whole block of 8s behind a body of whole blocks). Under one
// nonce (one frame key) two cipher blocks are equal exactly when these
// are, DES being a permutation.
void PlainBlock(const uint8_t *body, uint16_t length, unsigned i, uint8_t out[kBlock]) {
  const uint8_t pad = static_cast<uint8_t>(kBlock - length % kBlock);
  for (unsigned j = 0; j < kBlock; ++j) {
    const unsigned at = i * kBlock + j;
    out[j] = at < length ? body[at] : pad;
  }
}

// The lane's own blocks that could stand first in a server frame, with
// their nonces, for both links: 64-bit digests of nonce and block in an
// open-addressed table at most half full. The blocks are the lane's (no
// sender chooses them), so a plain digest tells them apart.
constexpr unsigned kOwnBlockSlots = 2 * kServerOwnFirstBlocks;
static_assert((kOwnBlockSlots & (kOwnBlockSlots - 1)) == 0);
uint64_t g_ownBlocks[kOwnBlockSlots];
unsigned g_ownBlockCount = 0;

uint64_t OwnBlockKey(const uint8_t nonce[4], const uint8_t block[kBlock]) {
  uint8_t both[4 + kBlock];
  memcpy(both, nonce, 4);
  memcpy(both + 4, block, kBlock);
  const uint64_t digest = CommandMemory_Digest(both, sizeof both);
  return digest != 0 ? digest : 1;  // 0 marks an empty slot
}

// The slot holding key, or the empty slot where it would go.
unsigned SlotOf(uint64_t key) {
  uint64_t mixed = key ^ (key >> 31);
  mixed *= 0x9e3779b97f4a7c15ull;
  unsigned at = static_cast<unsigned>(mixed >> 40) & (kOwnBlockSlots - 1);
  while (g_ownBlocks[at] != 0 && g_ownBlocks[at] != key) at = (at + 1) & (kOwnBlockSlots - 1);
  return at;
}

bool KnownOwnBlock(uint64_t key) { return g_ownBlocks[SlotOf(key)] == key; }

// Both links sign in again once the memory had to be emptied: a block
// coded before it is no longer recognised under the nonce it went out
// with, and that nonce should not stay in use.
void MemoryFull() {
  Communication_ForgetOwnBlocks();
  Debug_PrintInformation(2, "  Communication: the lane's own blocks fill their memory (%u), it is emptied and the "
                            "links sign in again !\n",
                         kServerOwnFirstBlocks);
  for (DeviceCommServer *link : {pDeviceCommCloudServer, pDeviceCommFrontServer}) {
    if (link != nullptr && link->iSocketNo >= 0) link->ucSignInAgain = 1;
  }
}

void RememberOwnBlock(const uint8_t nonce[4], const uint8_t block[kBlock]) {
  if (!Communication_CommandOfTheTable(block[0])) return;
  const uint64_t key = OwnBlockKey(nonce, block);
  unsigned at = SlotOf(key);
  if (g_ownBlocks[at] == key) return;
  if (g_ownBlockCount >= kServerOwnFirstBlocks) {
    MemoryFull();
    at = SlotOf(key);
  }
  g_ownBlocks[at] = key;
  ++g_ownBlockCount;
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

constexpr const char *kNotItsLayout = kReplyNotItsLayout;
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

const char kReplyNotItsLayout[] = "not its layout";

void Communication_ForgetOwnBlocks() {
  memset(g_ownBlocks, 0, sizeof g_ownBlocks);
  g_ownBlockCount = 0;
}

void Communication_RememberOwnFrame(DeviceCommServer *link, const uint8_t *body, uint16_t length,
                                    const uint8_t nonce[4]) {
  if (length == 0) return;
  // Every block, the padding too: a last block of one code byte and its
  // padding decodes as a whole short frame.
  for (unsigned i = 0; i <= length / kBlock; ++i) {
    uint8_t block[kBlock];
    PlainBlock(body, length, i, block);
    RememberOwnBlock(nonce, block);
  }
  const int place = PlaceOf(body[0]);
  if (place < 0) return;
  OwnFrameRing &ring = link->tOwnFrames[place];
  OwnFrame &kept = ring.tKept[ring.ucNext % kServerOwnFramesKept];
  ring.ucNext = static_cast<uint8_t>((ring.ucNext + 1) % kServerOwnFramesKept);
  kept.usLength = length;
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
  // The first block: one the lane coded under the frame's nonce, on either
  // link. (Only such blocks are remembered: others name no command.)
  if (!Communication_CommandOfTheTable(body[0])) return nullptr;
  uint8_t first[kBlock];
  PlainBlock(body, length, 0, first);
  if (KnownOwnBlock(OwnBlockKey(link->ucReceiveHeader + 13, first))) return "the lane's own first block";
  return nullptr;
}

const char *Communication_ReplyRefusal(const DeviceCommServer *link) {
  const uint16_t length = link->usBodyLength;
  if (length == 0) return nullptr;
  const uint8_t *body = link->ucBody;
  if (PlaceOf(body[0]) < 0 || PlaceOf(body[0]) >= static_cast<int>(kOwnRequestPlaces)) return nullptr;
  return LayoutRefusal(body, length);
}
