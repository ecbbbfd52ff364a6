// The camera's own white and black list: item commands and the local cache
// of the whole list with its white and black entry numbers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dez_ezeder.h"
#include "dez_ezeder_transport.h"
#include "dez_ezeder_whitelist.h"

using jux::camera::CommandCall;
using jux::camera::copy_field;

namespace {

// Reading the whole list waits longer than the item commands, which use kCommandWaitMs for every
// step: up to 10 s to connect, 3 s to send, 3 s for the reply header and 10 s for the whole text.
constexpr int kListConnectMs = 10000;
constexpr int kListSendMs = 3000;
constexpr int kListHeaderMs = 3000;
constexpr int kListTextWaitMs = 10000;
// A find reply is the 32-byte header followed by exactly one whole item.
constexpr size_t kFindReplySize = 32 + sizeof(CameraWhiteListItem);

// True when text plus its terminator fits in field bytes, e.g. at most 15 characters for a 16-byte
// field; null counts as fitting and later copies as empty.
bool fits(const char *text, size_t field) {
  return text == nullptr || strnlen(text, field) < field;
}

// Builds the item; false when a text does not fit its field (a cut plate
// would name another vehicle).
bool make_item(CameraWhiteListItem *item, const char *number, const char *const attrs[5]) {
  *item = CameraWhiteListItem{};
  if (number == nullptr || !fits(number, kListPlateSize)) return false;
  copy_field(item->szPlate, kListPlateSize, number);
  // With attrs null every attribute stays zero, as for delete and find; a null attribute inside
  // attrs copies as empty.
  for (int i = 0; i < 5 && attrs != nullptr; ++i) {
    if (!fits(attrs[i], kListAttrSize)) return false;
    copy_field(item->szAttr[i], kListAttrSize, attrs[i]);
  }
  return true;
}

// Sends a request with an optional payload; the reply must carry the reply
// code, size reply_size and result 1. On success the body (reply_size - 32
// bytes) is in body.
bool item_exchange(int handle, uint32_t request, const void *payload, size_t n,
                   size_t reply_size, void *body) {
  // A handle with no connection fails before any socket is opened.
  const auto conn = dez_connection(handle);
  if (!conn) return false;
  CommandCall call(*conn);
  if (!call.connected()) return false;
  call.send_request(request, payload, n);
  // The reply size must match exactly: a reply shorter or longer than expected fails.
  if (!call.read_reply(request) || call.reply().u32Size != reply_size) return false;
  if (reply_size > 32 && !call.read_body(body, reply_size - 32)) return false;
  // The body is read before the result is checked, so body may hold bytes even when the call fails
  // on a result other than 1.
  return call.reply().u32Result == 1;
}

int item_command(int handle, uint32_t request, const char *number, const char *t1,
                 const char *t2, const char *t3, const char *t4, const char *t5) {
  const char *const attrs[5] = {t1, t2, t3, t4, t5};
  CameraWhiteListItem item;
  // The handle is checked before the item is built; a plate or attribute too long for its field
  // fails here without contacting the camera.
  if (!dez_connection(handle) || !make_item(&item, number, attrs)) return 0;
  return item_exchange(handle, request, &item, sizeof item, 32, nullptr) ? 1 : 0;
}

// Reads the whole list into the cache. Caller holds the list mutex.
bool refresh_locked(CameraConnection &conn, int *count) {
  // The cache is made on first use and kept on the connection; a later failed read leaves the
  // entries of the last good read in place.
  if (!conn.list_cache) {
    conn.list_cache.reset(new (std::nothrow) ListCache);
    if (!conn.list_cache) return false;
  }
  CommandCall call(conn, kCommandServicePort, kListConnectMs);
  if (!call.connected()) return false;
  call.send_request(kCmdListGetAll, nullptr, 0, kListSendMs);
  if (!call.read_reply(kCmdListGetAll, kListHeaderMs)) return false;
  // A longer text is cut to the work buffer; the rest is left unread.
  const size_t n = std::min(call.body_size(), kListTextMax);
  std::unique_ptr<char[]> text(new (std::nothrow) char[n + 1]);
  if (!text) return false;
  if (!call.read_body(text.get(), n, kListTextWaitMs)) return false;
  text[n] = '\0';
  // An empty text is an empty list: the cache must not keep the entries the
  // camera no longer has.
  *count = camera_list_parse(text.get(), n, conn.list_cache.get());
  return true;
}

ListCache *refreshed(CameraConnection &conn) {
  int count = 0;
  return refresh_locked(conn, &count) ? conn.list_cache.get() : nullptr;
}

// All six outputs are checked before any is written, so a single null leaves every buffer
// untouched; each must hold kListFieldSize bytes.
int copy_entry(const ListCacheEntry &e, char *const out[6]) {
  for (int i = 0; i < 6; ++i) {
    if (out[i] == nullptr) return 0;
  }
  for (int i = 0; i < 6; ++i) copy_field(out[i], kListFieldSize, e.field[i]);
  return 1;
}

enum class Kind { kWhite, kBlack };

int kind_count(int handle, Kind kind, int *count) {
  // The count is zeroed before the later checks, so every later failure reports 0.
  if (count == nullptr) return 0;
  *count = 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  std::lock_guard<std::mutex> lock(conn->list_mutex);
  // Each count call reads the whole list from the camera again, under the list mutex.
  const ListCache *cache = refreshed(*conn);
  if (cache == nullptr) return 0;
  *count = kind == Kind::kWhite ? cache->white_count : cache->black_count;
  return 1;
}

int kind_item(int handle, Kind kind, int n, char *const out[6]) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  std::lock_guard<std::mutex> lock(conn->list_mutex);
  // No refresh here: items come from the cache the last count call filled, and without one there
  // is nothing to read.
  const ListCache *cache = conn->list_cache.get();
  if (cache == nullptr) return 0;
  const int total = kind == Kind::kWhite ? cache->white_count : cache->black_count;
  if (n < 0 || n >= total) return 0;
  // n indexes the kind's list, which holds entry numbers: for lines of kinds W, B, W the white
  // list is {0, 2}, so white item 1 is entry 2.
  const int entry = kind == Kind::kWhite ? cache->white[n] : cache->black[n];
  return copy_entry(cache->entries[entry], out);
}

int delete_kind(int handle, Kind kind) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  // Plates are copied out so the deletes can run with the mutex released; each delete is a
  // separate camera exchange.
  std::vector<std::string> plates;
  {
    std::lock_guard<std::mutex> lock(conn->list_mutex);
    const ListCache *cache = refreshed(*conn);
    if (cache == nullptr) return 0;
    const int total = kind == Kind::kWhite ? cache->white_count : cache->black_count;
    const int *entries = kind == Kind::kWhite ? cache->white : cache->black;
    for (int i = 0; i < total; ++i) plates.emplace_back(cache->entries[entries[i]].field[0]);
  }
  // The first failed delete ends it: the camera refuses or no longer
  // answers, and each further try would cost up to a second.
  for (const std::string &plate : plates) {
    if (DEZ_EZEDER_WhiteListDeleteItem_ByNumber(handle, plate.c_str()) != 1) return 0;
  }
  // An empty list of this kind succeeds at once; the cache is not refreshed after the deletes.
  return 1;
}

}  // namespace

namespace {

bool is_list_blank(char c) { return c == ' ' || c == '\t'; }

void put_field(ListCacheEntry &e, int field, const char *text, size_t n) {
  // The entry was zeroed by camera_list_parse, so a field cut to kListFieldSize - 1 bytes stays
  // terminated.
  memcpy(e.field[field], text, std::min(n, kListFieldSize - 1));
}

// A line with commas: every comma ends a field, so an empty field keeps its
// place and the kind is always read from the sixth; blanks and tabs around
// a field are dropped.
void split_at_commas(const char *line, size_t n, ListCacheEntry &e) {
  size_t p = 0;
  // p <= n lets a trailing comma yield one more, empty field: "A,,x" gives "A", "", "x" and "A,"
  // gives "A", ""; fields past the sixth are ignored.
  for (int field = 0; field < 6 && p <= n; ++field) {
    size_t end = p;
    while (end < n && line[end] != ',') ++end;
    size_t a = p, b = end;
    while (a < b && is_list_blank(line[a])) ++a;
    while (b > a && is_list_blank(line[b - 1])) --b;
    put_field(e, field, line + a, b - a);
    p = end + 1;
  }
}

// A line without commas: fields between runs of blanks and tabs.
void split_at_blanks(const char *line, size_t n, ListCacheEntry &e) {
  // Runs of blanks make no empty fields, so a line with fewer than six words has an empty kind and
  // counts as white.
  int field = 0;
  size_t p = 0;
  while (p < n && field < 6) {
    while (p < n && is_list_blank(line[p])) ++p;
    const size_t start = p;
    while (p < n && !is_list_blank(line[p])) ++p;
    if (p > start) put_field(e, field++, line + start, p - start);
  }
}

}  // namespace

int camera_list_parse(const char *text, size_t length, ListCache *cache) {
  // The counts are reset first, so the old entries are gone even when the text holds no line.
  cache->count = 0;
  cache->white_count = 0;
  cache->black_count = 0;
  size_t pos = 0;
  while (pos < length && cache->count < kListCacheEntries) {
    size_t end = pos;
    while (end < length && text[end] != '\n' && text[end] != '\0') ++end;
    size_t line_end = end;
    if (line_end > pos && text[line_end - 1] == '\r') --line_end;
    if (line_end > pos) {
      ListCacheEntry &e = cache->entries[cache->count];
      // Each entry starts zeroed, so fields that are not filled read as empty strings.
      memset(&e, 0, sizeof e);
      const size_t n = line_end - pos;
      if (memchr(text + pos, ',', n) != nullptr) {
        split_at_commas(text + pos, n, e);
      } else {
        split_at_blanks(text + pos, n, e);
      }
      const char *kind = e.field[5];
      const int number = cache->count++;
      // A kind other than W, B or empty still counts as an entry but lands in neither index list,
      // so DEZ_EZEDER_WhiteListGetCount can exceed white plus black.
      if (kind[0] == '\0' || strcmp(kind, "W") == 0) {
        cache->white[cache->white_count++] = number;
      } else if (strcmp(kind, "B") == 0) {
        cache->black[cache->black_count++] = number;
      }
    }
    if (end < length && text[end] == '\0') break;  // the text ends at its terminator
    pos = end + 1;
  }
  return cache->count;
}

int DEZ_EZEDER_WhiteListInsertItem_ByNumber(int handle, const char *number, const char *t1,
                                            const char *t2, const char *t3, const char *t4,
                                            const char *t5) {
  return item_command(handle, kCmdListInsert, number, t1, t2, t3, t4, t5);
}

int DEZ_EZEDER_WhiteListEditItem_ByNumber(int handle, const char *number, const char *t1,
                                          const char *t2, const char *t3, const char *t4,
                                          const char *t5) {
  return item_command(handle, kCmdListEdit, number, t1, t2, t3, t4, t5);
}

int DEZ_EZEDER_WhiteListDeleteItem_ByNumber(int handle, const char *number) {
  return item_command(handle, kCmdListDelete, number, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
}

int DEZ_EZEDER_WhiteListFindItem_ByNumber(int handle, const char *number, char *t1, char *t2,
                                          char *t3, char *t4, char *t5) {
  char *const out[5] = {t1, t2, t3, t4, t5};
  for (char *p : out) {
    if (p == nullptr) return 0;
  }
  CameraWhiteListItem item;
  // The find request carries only the plate, its attributes zero.
  if (!dez_connection(handle) || !make_item(&item, number, nullptr)) return 0;
  CameraWhiteListItem found{};
  if (!item_exchange(handle, kCmdListFind, &item, sizeof item, kFindReplySize, &found)) return 0;
  for (int i = 0; i < 5; ++i) {
    copy_field(out[i], kListAttrSize,
               std::string(found.szAttr[i], strnlen(found.szAttr[i], kListAttrSize)).c_str());
  }
  return 1;
}

int DEZ_EZEDER_WhiteListDelAllItems_ByNumber(int handle) {
  // Deleting everything sends no payload and needs a bare 32-byte reply with result 1.
  return item_exchange(handle, kCmdListDeleteAll, nullptr, 0, 32, nullptr) ? 1 : 0;
}

int DEZ_EZEDER_WhiteListGetCount(int handle, int *count) {
  if (count == nullptr) return 0;
  *count = 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  std::lock_guard<std::mutex> lock(conn->list_mutex);
  // Counts every parsed entry, of whatever kind, and refreshes the cache the item getters read.
  return refresh_locked(*conn, count) ? 1 : 0;
}

int DEZ_EZEDER_GetWhiteCount(int handle, int *count) { return kind_count(handle, Kind::kWhite, count); }
int DEZ_EZEDER_GetBlackCount(int handle, int *count) { return kind_count(handle, Kind::kBlack, count); }

int DEZ_EZEDER_WhiteListGetItem(int handle, int entry, char *f1, char *f2, char *f3, char *f4,
                                char *f5, char *f6) {
  char *const out[6] = {f1, f2, f3, f4, f5, f6};
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  std::lock_guard<std::mutex> lock(conn->list_mutex);
  const ListCache *cache = conn->list_cache.get();
  // entry is a position in the whole cache, in list-text order, unlike the n of the white and
  // black getters.
  if (cache == nullptr || entry < 0 || entry >= cache->count) return 0;
  return copy_entry(cache->entries[entry], out);
}

int DEZ_EZEDER_GetWhiteItem(int handle, int n, char *f1, char *f2, char *f3, char *f4, char *f5,
                            char *f6) {
  char *const out[6] = {f1, f2, f3, f4, f5, f6};
  return kind_item(handle, Kind::kWhite, n, out);
}

int DEZ_EZEDER_GetBlackItem(int handle, int n, char *f1, char *f2, char *f3, char *f4, char *f5,
                            char *f6) {
  char *const out[6] = {f1, f2, f3, f4, f5, f6};
  return kind_item(handle, Kind::kBlack, n, out);
}

// Each deletes one plate at a time; the first failure returns 0 with the plates before it already
// gone.
int DEZ_EZEDER_DelAllWhiteItems(int handle) { return delete_kind(handle, Kind::kWhite); }
int DEZ_EZEDER_DelAllBlackItems(int handle) { return delete_kind(handle, Kind::kBlack); }
