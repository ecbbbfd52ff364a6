// Server orders carried out once, across a power cut too.
//
// A server that gets no reply sends its order again under the same serial.
// While the program runs, the link's repeat filter (JuxEthernetIo.h) drops
// such a repeat; a restart forgets it. For the orders that must not be
// carried out twice — 0x23 (clear the white list and pre-authorisations),
// 0x26 (upload the pass records now), 0x29 (clear the pass records), 0x30
// (door control: a second opening and a second pass record for one order),
// 0x37 (release order) and 0x72 (upgrade order) — the last few (link,
// serial, command, body digest, device clock) are written to
// "./WUV80XN.Memory.ServerOrders" before the order is carried out and
// marked done once it has been. An order that matches one of them within
// kServerOrderRepeatSeconds (JuxSettings.h) is neither carried out nor
// answered, like any repeat; when the matching entry was never marked done
// (the power went while it ran) a level-2 line says that its outcome is
// unknown. The same serial with another body, or the same order after the
// bound, is carried out.
//
// The payment notice 0x35 is not remembered: the lane relies on a notice
// sent again to let a car out whose payment was settled. Nor are 0x20,
// 0x24, 0x25, 0x31 and 0x32, which are harmless twice and frequent.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DeviceCommServer;

extern const char CommandMemory_FileName[];  // "./WUV80XN.Memory.ServerOrders"

// One remembered order. In the file, one line each:
//   "<server> <serial> <command, 2 hex> <digest, 16 hex> <device clock> done|run"
struct CommandMemoryEntry {
  uint8_t server = 0;  // 1 cloud, 2 front
  uint16_t serial = 0;
  uint8_t command = 0;
  uint64_t digest = 0;  // of the whole decoded body
  uint32_t time = 0;    // device clock when it came
  bool done = false;    // carried out to its end
  bool operator==(const CommandMemoryEntry &) const = default;
};

// Whether the order is remembered (0x23, 0x26, 0x29, 0x30, 0x37, 0x72).
bool CommandMemory_Guards(uint8_t command);
// FNV-1a, 64 bits, of a decoded body (the reply check keeps it of the
// lane's own requests too).
uint64_t CommandMemory_Digest(const uint8_t *body, uint16_t length);

// The file's text and back. Lines that are not a whole entry are passed
// over; only the last kServerOrderMemoryEntries entries are kept.
std::vector<CommandMemoryEntry> CommandMemory_Parse(std::string_view text);
std::string CommandMemory_Format(const std::vector<CommandMemoryEntry> &entries);

// The remembered entry the order repeats: same link, serial, command and
// digest, remembered within kServerOrderRepeatSeconds of now (either way:
// the clock may have been set back since). nullptr when there is none.
const CommandMemoryEntry *CommandMemory_Find(const std::vector<CommandMemoryEntry> &entries,
                                             const CommandMemoryEntry &order, uint32_t now);

// Carries out the server order the link received (ucReceiveHeader, ucBody)
// through deal, once: a remembered repeat is marked handled (status 1),
// logged and neither carried out nor answered (kServerCommandDone). An
// order that cannot be remembered (the file cannot be written) is still
// carried out, logged at level 1. Orders that are not guarded go to deal
// directly. Returns what deal returned.
uint8_t Communication_DealServerOrderOnce(DeviceCommServer *link, uint8_t (*deal)(DeviceCommServer *link));
