/*
 * Remembers guarded server orders in a small text file so that each is carried out once, even
 * across restarts. Communication_DealServerOrderOnce drives the rest. For a guarded command it
 * builds an entry from the link's header and body, then loads the file through Load and
 * CommandMemory_Parse. It asks CommandMemory_Find for a recent match and either swallows the
 * repeat or goes on. Otherwise it appends the entry, stores it as "run" through
 * CommandMemory_Format and Store, calls deal, and stores it again as "done". The file is the only
 * state shared between calls; it is read afresh each time and lists entries oldest first.
 */
#include "JuxCommandMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxByteOrder.h"
#include "JuxCommunication.h"
#include "JuxCommunicationRequest.h"
#include "JuxFileIo.h"
#include "JuxSettings.h"

// A relative path, so the file lives in the process's working directory; Load and Store both use
// it.
const char CommandMemory_FileName[] = "./WUV80XN.Memory.ServerOrders";

namespace {

constexpr std::size_t kLongestFile = 4096;  // far above kServerOrderMemoryEntries lines

// One field of a line: digits only, at most `width` of them, in the base.
bool Field(std::string_view text, int base, std::size_t width, uint64_t &value) {
  // The width cap also bounds the value: 16 hex digits fit in 64 bits and 10 decimal digits stay
  // below 10^10, so the accumulation cannot wrap before the callers' range checks.
  if (text.empty() || text.size() > width) return false;
  value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // Example: "1f" in base 16 gives 0*16+1 = 1, then 1*16+15 = 31.
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

// Splits the line into exactly six blank-separated fields and checks each against its entry field;
// e.g. "2 513 30 00000000000000ab 1700 done" yields server 2, serial 513, command 0x30, digest
// 0xab, time 1700, done.
bool ParseLine(std::string_view line, CommandMemoryEntry &entry) {
  std::string_view fields[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t blank = line.find(' ');
    // Fields 0 to 4 must each end in a blank and the sixth must not, so five or seven fields are
    // refused; two blanks in a row make an empty field, which Field refuses.
    if ((blank == std::string_view::npos) != (i == 5)) return false;
    fields[i] = line.substr(0, blank);
    line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
  }
  uint64_t server, serial, command, digest, time;
  if (!Field(fields[0], 10, 1, server) || (server != 1 && server != 2)) return false;
  if (!Field(fields[1], 10, 5, serial) || serial > 0xFFFF) return false;
  // The size checks demand the zero-padded widths Format writes, so a command written "3" is
  // refused though Field alone would take it.
  if (!Field(fields[2], 16, 2, command) || fields[2].size() != 2) return false;
  if (!Field(fields[3], 16, 16, digest) || fields[3].size() != 16) return false;
  // Ten digits can exceed 32 bits, e.g. 9999999999, hence the explicit bound before narrowing.
  if (!Field(fields[4], 10, 10, time) || time > 0xFFFFFFFFu) return false;
  if (fields[5] != "done" && fields[5] != "run") return false;
  // Written only after every field has passed, so a refused line leaves entry as it was.
  entry.server = static_cast<uint8_t>(server);
  entry.serial = static_cast<uint16_t>(serial);
  entry.command = static_cast<uint8_t>(command);
  entry.digest = digest;
  entry.time = static_cast<uint32_t>(time);
  entry.done = fields[5] == "done";
  return true;
}

std::vector<CommandMemoryEntry> Load() {
  const int fd = open(CommandMemory_FileName, O_RDONLY | O_CLOEXEC);
  // A file that is missing or cannot be opened reads as an empty memory, so the order is then
  // carried out.
  if (fd < 0) return {};
  std::string text(kLongestFile, '\0');
  // At most kLongestFile bytes are read and the string is shrunk to the count ReadUpTo returns; a
  // line cut at that limit fails ParseLine and is passed over.
  text.resize(jux::io::ReadUpTo(fd, text.data(), text.size()));
  close(fd);
  return CommandMemory_Parse(text);
}

// 0 when written, else the errno of the failing step.
int Store(const std::vector<CommandMemoryEntry> &entries) {
  const std::string text = CommandMemory_Format(entries);
  // The whole list is rewritten each time, so the file mirrors entries; ReplaceFile's result is
  // returned as it stands.
  return jux::io::ReplaceFile(CommandMemory_FileName, text.data(), text.size(), jux::io::kRecordFileMode);
}

}  // namespace

// Only these six codes are remembered; every other command goes straight to deal.
bool CommandMemory_Guards(uint8_t command) {
  switch (command) {
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPLOAD_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_CLEAR_PASS_RECORD:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_DOOR_CONTROL:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_TEMPORARY_AUTHORIZATION:
    case DEVICE_COMMUNICATION_COMMAND_SERVER_REQUEST_UPGRADE:
      return true;
    default:
      return false;
  }
}

// FNV-1a, 64 bits: tells bodies apart; the server's key, not the digest,
// is what keeps orders from being forged.
uint64_t CommandMemory_Digest(const uint8_t *body, uint16_t length) {
  // Starts at the FNV offset basis; with length 0 that basis is the digest.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint16_t i = 0; i < length; ++i) {
    // XOR before multiply is the 1a order; swapping them would give digests that no longer match
    // entries already on disk.
    hash ^= body[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::vector<CommandMemoryEntry> CommandMemory_Parse(std::string_view text) {
  std::vector<CommandMemoryEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, and a trailing newline ends the loop without an
    // extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    CommandMemoryEntry entry;
    // A bad line is dropped on its own rather than failing the whole file.
    if (ParseLine(line, entry)) entries.push_back(entry);
  }
  if (entries.size() > jux::settings::kServerOrderMemoryEntries) {
    // Keeps the newest entries, those at the end of the file.
    entries.erase(entries.begin(), entries.end() - jux::settings::kServerOrderMemoryEntries);
  }
  return entries;
}

std::string CommandMemory_Format(const std::vector<CommandMemoryEntry> &entries) {
  std::string text;
  for (const CommandMemoryEntry &e : entries) {
    // The longest line is 34 digits, five blanks, "done" and the newline: 44 bytes plus the
    // terminator, well inside 96.
    char line[96];
    snprintf(line, sizeof line, "%u %u %02x %016" PRIx64 " %" PRIu32 " %s\n", e.server, e.serial, e.command,
             e.digest, e.time, e.done ? "done" : "run");
    text += line;
  }
  return text;
}

const CommandMemoryEntry *CommandMemory_Find(const std::vector<CommandMemoryEntry> &entries,
                                             const CommandMemoryEntry &order, uint32_t now) {
  const CommandMemoryEntry *found = nullptr;
  // The loop does not stop at the first match, so the last match in the list, the newest, is
  // returned.
  for (const CommandMemoryEntry &e : entries) {
    if (e.server != order.server || e.serial != order.serial || e.command != order.command ||
        e.digest != order.digest) {
      continue;
    }
    // Computed in 64 bits so a stored time later than now does not wrap: now 100 and time 130 give
    // age -30, matched when the bound is at least 30.
    const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(e.time);
    if (std::llabs(age) <= static_cast<int64_t>(jux::settings::kServerOrderRepeatSeconds)) found = &e;
  }
  return found;
}

uint8_t Communication_DealServerOrderOnce(DeviceCommServer *link, uint8_t (*deal)(DeviceCommServer *link)) {
  const uint8_t command = link->ucBody[0];
  // Unguarded commands never touch the file.
  if (!CommandMemory_Guards(command)) return deal(link);
  CommandMemoryEntry order;
  order.server = link->ucServerNo;
  // Offset 10 of the received header is the frame's serial.
  order.serial = jux::bytes::GetU16Le(link->ucReceiveHeader + 10);
  order.command = command;
  order.digest = CommandMemory_Digest(link->ucBody, link->usBodyLength);
  // The device clock both stamps the entry and serves as now for the match below.
  order.time = ulSystemTimerCount.load();

  std::vector<CommandMemoryEntry> entries = Load();
  if (const CommandMemoryEntry *seen = CommandMemory_Find(entries, order, order.time)) {
    // Marks the frame handled; deal is not called for it.
    link->ucReceiveStatus = kReceiveNothing;
    if (seen->done) {
      Debug_PrintInformation(3,
                             "  Communication_DealRefresh: Server %d order 0x%02x serial %u came again, carried out "
                             "before: neither carried out nor answered again\n",
                             link->ucServerNo, command, order.serial);
    } else {
      Debug_PrintInformation(2,
                             "  Communication_DealRefresh: Server %d order 0x%02x serial %u came again after a restart "
                             "cut it off: its outcome is unknown, neither carried out nor answered again\n",
                             link->ucServerNo, command, order.serial);
    }
    return kServerCommandDone;
  }

  // On disk before anything of the order happens.
  entries.push_back(order);
  // Parse already trimmed the list to the bound, so dropping the single oldest entry keeps it at
  // the bound after this append.
  if (entries.size() > jux::settings::kServerOrderMemoryEntries) entries.erase(entries.begin());
  const int error = Store(entries);
  const bool remembered = error == 0;
  // A failed write does not stop the order; it is only left unmarked afterwards.
  if (!remembered) {
    Debug_PrintInformation(1, "  Communication_DealRefresh: Server %d order 0x%02x serial %u cannot be remembered in %s "
                              "(errno=%d), carried out all the same\n",
                           link->ucServerNo, command, order.serial, CommandMemory_FileName, error);
  }
  const uint8_t result = deal(link);
  if (remembered) {
    // back() is still this order, since nothing has changed entries since the push; the result of
    // this second write is not checked.
    entries.back().done = true;
    (void)Store(entries);
  }
  return result;
}
