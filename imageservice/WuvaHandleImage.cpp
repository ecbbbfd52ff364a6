#include "WuvaHandleImage.h"

#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "JuxFileIo.h"
#include "WuvaLog.h"
#include "WuvaUpload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS image(snaptime TEXT PRIMARY KEY, height INT, width INT, vcolor INT, vbrand INT, "
    "vsize INT, pcolor INT, plate TEXT, lx INT, ly INT, rx INT, ry INT, ptype INT, snaptype INT, score INT, "
    "filename TEXT, md5 TEXT);";
constexpr char kInsert[] =
    "INSERT OR REPLACE INTO "
    "image(snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,filename,md5) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr char kSelect[] =
    "SELECT snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,filename,md5 "
    "FROM image ORDER BY snaptime DESC LIMIT ? OFFSET 0";
constexpr char kDeleteRow[] = "DELETE FROM image WHERE snaptime=?";
constexpr char kDeleteBefore[] = "DELETE FROM image WHERE snaptime<=?";

// One connection shared by the capture, upload and retention threads; it is
// opened in SQLite's serialized mode so that they may use it at once.
sqlite3 *g_db = nullptr;

struct UploadSlot {
  ImageRecord record;
  std::unique_ptr<unsigned char[]> buffer;  // kept and reused while large enough
};

struct UploadQueue {
  std::mutex mutex;
  std::condition_variable cond;
  unsigned head = 0;
  unsigned tail = 0;
  std::array<UploadSlot, kUploadQueueSlots> slots;
};

UploadQueue g_queue;
std::atomic<unsigned> g_upload_stop{0};

constexpr unsigned step_back(unsigned index) { return (index + kUploadQueueSlots - 1) % kUploadQueueSlots; }
constexpr unsigned step_on(unsigned index) { return (index + 1) % kUploadQueueSlots; }

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// A tenant or channel id becomes a directory name: only plain names pass, so
// nothing is ever written outside the picture root.
bool plain_name(const char *text) {
  std::string_view name(text);
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

template <std::size_t N>
void copy_text(char (&field)[N], const unsigned char *text) {
  std::size_t n = text == nullptr ? 0 : std::strlen(reinterpret_cast<const char *>(text));
  if (n > N - 1) n = N - 1;
  if (n > 0) std::memcpy(field, text, n);
  field[n] = '\0';
}

// Copies every field but the image bytes, their size and the buffer capacity.
void copy_fields(ImageRecord &to, const ImageRecord &from) {
  const unsigned char *data = to.data;
  std::uint32_t capacity = to.capacity;
  to = from;
  to.data = data;
  to.capacity = capacity;
  to.size = 0;
}

// Creates dir and every missing parent with the system's default mode.
int make_dirs(const std::string &dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string md5_base64(const unsigned char *data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char *>(text), n > 0 ? static_cast<std::size_t>(n) : 0);
}

void insert_row(const ImageRecord &r) {
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(g_db, kInsert, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    int i = 1;
    sqlite3_bind_text(stmt, i++, r.snaptime, -1, SQLITE_TRANSIENT);
    for (unsigned v : {unsigned{r.height}, unsigned{r.width}, unsigned{r.vcolor}, unsigned{r.vbrand},
                       unsigned{r.vsize}, unsigned{r.pcolor}}) {
      sqlite3_bind_int64(stmt, i++, v);
    }
    sqlite3_bind_text(stmt, i++, r.plate, static_cast<int>(strnlen(r.plate, sizeof r.plate)), SQLITE_TRANSIENT);
    for (unsigned v : {unsigned{r.lx}, unsigned{r.ly}, unsigned{r.rx}, unsigned{r.ry}, unsigned{r.ptype},
                       unsigned{r.snaptype}, unsigned{r.score}}) {
      sqlite3_bind_int64(stmt, i++, v);
    }
    sqlite3_bind_text(stmt, i++, r.filename, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, i++, r.md5, -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) wuva_print("fail in insert image :%s\n", r.plate);
}

int delete_where(const char *sql, const char *text, const char *failure) {
  sqlite3_stmt *stmt = nullptr;
  int rc = g_db == nullptr ? SQLITE_MISUSE : sqlite3_prepare_v2(g_db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, text, -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) wuva_print(failure, text);
  return rc;
}

}  // namespace

bool wuva_handleimage_build_path(ImageRecord &record, const char *root, const char *tenant, const char *channel,
                                 char (&dir)[64]) {
  record.filename[0] = '\0';
  dir[0] = '\0';
  if (!plain_name(tenant) || !plain_name(channel)) {
    wuva_print("fail in image path: tenant or channel id is not a plain name\n");
    return false;
  }
  // A path that does not fit is refused whole: a cut path would name some
  // other directory or file.
  int n = std::snprintf(dir, sizeof dir, "%s/%s/%.8s/%s", root, tenant, record.snaptime, channel);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir) {
    dir[0] = '\0';
    wuva_print("fail in create image dir: %d\n", ENAMETOOLONG);
    return false;
  }
  n = std::snprintf(record.filename, sizeof record.filename, "%s/%.14s.jpg", dir, record.snaptime);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof record.filename) {
    record.filename[0] = '\0';
    wuva_print("fail in create image dir: %d\n", ENAMETOOLONG);
    return false;
  }
  return true;
}

int wuva_handleimage_write_jpeg(const ImageRecord &record) {
  const std::string filename(record.filename);
  const std::size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : filename.substr(0, slash);
  wuva_print("create image file: %s\n", dir.c_str());
  // Every failure returns 1; a full card also wakes the retention cleaner.
  auto failed = [](int err) {
    if (disk_full(err)) wuva_cleanimage_notify_disk_full();
    return 1;
  };

  int err = make_dirs(dir);
  if (err != 0) {
    wuva_print("fail in create image dir: %d\n", err);
    return failed(err);
  }

  // The bytes go to a side file that is renamed over the picture's name only
  // once complete and on the card: the upload thread and the retention
  // cleaner never see half a picture, and an earlier picture of the same
  // second stays intact when this write fails.
  const std::string part = filename + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    wuva_print("fail in open image file: %d\n", err);
    return failed(err);
  }
  if (!jux::io::WriteAll(fd, record.data, record.size)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(part.c_str(), filename.c_str()) != 0) err = errno;
  if (err != 0) {
    wuva_print("fail in write image file\n");
    ::unlink(part.c_str());
    return failed(err);
  }
  return 0;
}

void wuva_handleimage_process(ImageRecord &record) {
  char text[3];
  wuva_config_get_store_type(text, sizeof text);
  int store_type = 0;
  if (std::sscanf(text, "%d", &store_type) != 1) store_type = 0;
  char tenant[32];
  char channel[32];
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  wuva_config_get_channel_id(channel, sizeof channel);
  char dir[64];

  switch (store_type) {
    case 1:
      if (wuva_handleimage_build_path(record, wuva_config_get_image_root(), tenant, channel, dir)) {
        wuva_handleimage_write_jpeg(record);
      }
      break;
    case 2: {
      // No file and no row: the entry carries its own copy of the bytes.
      ImageRecord copy = record;
      copy.filename[0] = '\0';
      copy.md5[0] = '\0';
      wuva_handleimage_queue_push(copy);
      break;
    }
    case 3: {
      if (!wuva_handleimage_build_path(record, wuva_config_get_image_root(), tenant, channel, dir)) break;
      if (wuva_handleimage_write_jpeg(record) != 0) break;
      std::string md5 = md5_base64(record.data, record.size);
      std::snprintf(record.md5, sizeof record.md5, "%s", md5.c_str());
      insert_row(record);
      ImageRecord entry = record;
      entry.size = 0;  // the entry refers to its file and row
      entry.data = nullptr;
      wuva_handleimage_queue_push(entry);
      break;
    }
    default:
      break;  // 0 and any other value store nothing
  }
}

void wuva_handleimage_queue_push(const ImageRecord &record) {
  std::lock_guard lock(g_queue.mutex);
  // The slot in front of head is always the free one, full queue or not.
  const unsigned head = step_back(g_queue.head);
  UploadSlot &slot = g_queue.slots[head];
  if (record.size > 0 && slot.record.capacity < record.size) {
    try {
      slot.buffer = std::make_unique_for_overwrite<unsigned char[]>(record.size);
      slot.record.capacity = record.size;
    } catch (const std::bad_alloc &) {
      slot.buffer.reset();
      slot.record.capacity = 0;
      wuva_print("fail in alloc image buffer: %u\n", record.size);
      return;  // this capture cannot be queued; the queue is unchanged
    }
  }
  copy_fields(slot.record, record);
  if (record.size > 0) {
    std::memcpy(slot.buffer.get(), record.data, record.size);
    slot.record.size = record.size;
  }
  slot.record.data = slot.buffer.get();
  g_queue.head = head;
  if (g_queue.head == g_queue.tail) g_queue.tail = step_back(g_queue.tail);  // drop the oldest
  g_queue.cond.notify_all();
}

void wuva_handleimage_queue_refill() {
  if (g_db == nullptr) return;
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(g_db, kSelect, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(stmt, 1, static_cast<int>(kUploadQueueSlots - 1));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::lock_guard lock(g_queue.mutex);
      const unsigned next = step_on(g_queue.tail);
      if (next == g_queue.head) break;  // full: a capture came in meanwhile
      ImageRecord &r = g_queue.slots[g_queue.tail].record;
      auto u8 = [stmt](int column) { return static_cast<std::uint8_t>(sqlite3_column_int64(stmt, column)); };
      auto u16 = [stmt](int column) { return static_cast<std::uint16_t>(sqlite3_column_int64(stmt, column)); };
      copy_text(r.snaptime, sqlite3_column_text(stmt, 0));
      r.height = u16(1);
      r.width = u16(2);
      r.vcolor = u8(3);
      r.vbrand = u8(4);
      r.vsize = u8(5);
      r.pcolor = u8(6);
      copy_text(r.plate, sqlite3_column_text(stmt, 7));
      r.lx = u16(8);
      r.ly = u16(9);
      r.rx = u16(10);
      r.ry = u16(11);
      r.ptype = u8(12);
      r.snaptype = u8(13);
      r.score = u8(14);
      copy_text(r.filename, sqlite3_column_text(stmt, 15));
      copy_text(r.md5, sqlite3_column_text(stmt, 16));
      r.size = 0;
      g_queue.tail = next;
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) wuva_print("fail in query not upload images\n");
  sqlite3_finalize(stmt);
}

int wuva_handleimage_queue_front(ImageRecord &out, std::vector<unsigned char> &bytes) {
  std::lock_guard lock(g_queue.mutex);
  if (g_queue.head == g_queue.tail) return -1;
  const ImageRecord &r = g_queue.slots[g_queue.head].record;
  out = r;
  bytes.assign(r.data, r.data + (r.data != nullptr ? r.size : 0));
  out.data = bytes.empty() ? nullptr : bytes.data();
  out.capacity = static_cast<std::uint32_t>(bytes.capacity());
  return static_cast<int>(g_queue.head);
}

void wuva_handleimage_queue_take(int slot, const char *snaptime) {
  std::lock_guard lock(g_queue.mutex);
  unsigned position = g_queue.head;
  while (position != g_queue.tail && static_cast<int>(position) != slot) position = step_on(position);
  if (position == g_queue.tail) return;  // dropped from the back meanwhile
  if (std::strcmp(g_queue.slots[position].record.snaptime, snaptime) != 0) return;
  // Entries pushed in front of it move one slot on, keeping their order.
  while (position != g_queue.head) {
    const unsigned before = step_back(position);
    std::swap(g_queue.slots[position], g_queue.slots[before]);
    position = before;
  }
  g_queue.head = step_on(g_queue.head);
}

void wuva_handleimage_queue_wait(const std::atomic<unsigned> &stop) {
  std::unique_lock lock(g_queue.mutex);
  g_queue.cond.wait(lock, [&stop] { return g_queue.head != g_queue.tail || stop.load() != 0; });
}

std::size_t wuva_handleimage_queue_size() {
  std::lock_guard lock(g_queue.mutex);
  return (g_queue.tail + kUploadQueueSlots - g_queue.head) % kUploadQueueSlots;
}

std::atomic<unsigned> &wuva_handleimage_upload_stop_flag() { return g_upload_stop; }

int wuva_handleimage_delete_before(const char *bound) {
  return delete_where(kDeleteBefore, bound, "fail in delete images before :%s\n");
}

void wuva_handleimage_delete_row(const char *snaptime) {
  delete_where(kDeleteRow, snaptime, "fail in delete image :%s\n");
}

int wuva_handleimage_init(int /*argc*/, char ** /*argv*/) {
  const char *root = wuva_config_get_image_root();
  if (root == nullptr || root[0] == '\0') return 1;
  wuva_print("save path : %s\n", root);
  wuva_print("init db : %s\n", kWuvaDatabaseFile);

  // The connection is shared by three threads: a library built without
  // its mutexes cannot give the serialized mode that needs.
  if (sqlite3_threadsafe() == 0) {
    wuva_print("open db conn failed\n");
    wuva_print("error in initdb %d\n", SQLITE_MISUSE);
    return 1;
  }
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(kWuvaDatabaseFile, &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    wuva_print("open db conn failed\n");
    wuva_print("error in initdb %d\n", rc);
    return 1;
  }
  rc = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    wuva_print("error in initdb %d\n", rc);
    return 1;
  }
  g_db = db;

  wuva_print("ok in handle root pool\n");
  wuva_print("ok in write pool\n");
  wuva_print("ok in upload pool\n");
  {
    std::lock_guard lock(g_queue.mutex);
    g_queue.head = g_queue.tail = 0;
  }
  wuva_print("ok in upload mutex\n");
  wuva_print("ok in upload cond\n");
  g_upload_stop.store(0);
  // Empties the cached credentials and starts the upload thread.
  return wuva_handleimage_upload_start();
}

void wuva_handleimage_destroy() {
  g_upload_stop.store(1);
  {
    std::lock_guard lock(g_queue.mutex);
    g_queue.cond.notify_all();
  }
  wuva_handleimage_upload_join();
  {
    std::lock_guard lock(g_queue.mutex);
    for (UploadSlot &slot : g_queue.slots) {
      slot.buffer.reset();
      slot.record = ImageRecord{};
    }
    g_queue.head = g_queue.tail = 0;
  }
  sqlite3_close(g_db);
  g_db = nullptr;
}
