// Feeds arbitrary bytes to the two parsers of camera answers the library
// reads without a fixed layout: the camera's list text (first byte even)
// and a search answer frame (first byte odd). Neither may read past its
// input; every cache field stays terminated and every entry number inside
// the count; a search answer gives one bounded line without control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dez_ezeder_search.h"
#include "dez_ezeder_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // An exact-size heap copy, so the sanitizer sees the first byte past it.
  std::vector<uint8_t> input(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    static ListCache *cache = new ListCache;
    const int count = camera_list_parse(reinterpret_cast<const char *>(input.data()), input.size(), cache);
    if (count < 0 || count > kListCacheEntries || count != cache->count) abort();
    if (cache->white_count + cache->black_count > count) abort();
    for (int i = 0; i < count; ++i) {
      for (const auto &f : cache->entries[i].field) {
        if (strnlen(f, kListFieldSize) >= kListFieldSize) abort();
      }
    }
    for (int i = 0; i < cache->white_count; ++i) {
      if (cache->white[i] < 0 || cache->white[i] >= count) abort();
    }
    for (int i = 0; i < cache->black_count; ++i) {
      if (cache->black[i] < 0 || cache->black[i] >= count) abort();
    }
  } else {
    static const uint8_t own[6] = {0, 0, 0, 0, 0, 0};
    std::string line;
    if (camera_search_answer(input.data(), input.size(), own, &line)) {
      // One line: MAC (17), blank, address (at most 15), blank, the
      // camera's bounded text, CR LF; no other control byte anywhere.
      if (line.size() > 17 + 1 + 15 + 1 + kSearchTextMax + 2) abort();
      if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) abort();
      for (size_t i = 0; i + 2 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) abort();
      }
    }
  }
  return 0;
}
