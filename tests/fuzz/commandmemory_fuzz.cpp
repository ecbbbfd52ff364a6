// Arbitrary bytes as the file of remembered server orders: the reader keeps
// only whole entries, never more than the memory holds, and what it keeps
// is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "JuxCommandMemory.h"
#include "JuxSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::vector<CommandMemoryEntry> entries = CommandMemory_Parse(text);
  if (entries.size() > jux::settings::kServerOrderMemoryEntries) abort();
  for (const CommandMemoryEntry &e : entries) {
    if (e.server != 1 && e.server != 2) abort();
  }
  if (CommandMemory_Parse(CommandMemory_Format(entries)) != entries) abort();
  return 0;
}
