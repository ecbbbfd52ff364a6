#include "WuvaHandleImage.h"

#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "JuxFileIo.h"
#include "WuvaHandleImageParts.h"
#include "WuvaLog.h"
#include "WuvaUpload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr char kInsert[] =
    "INSERT OR REPLACE INTO "
    "image(snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,filename,md5) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr char kSelect[] =
    "SELECT snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,filename,md5 "
    "FROM image ORDER BY snaptime DESC LIMIT ? OFFSET 0";
constexpr char kSelectRow[] =
    "SELECT snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,filename,md5 "
    "FROM image WHERE snaptime=?";
constexpr char kDeleteRow[] = "DELETE FROM image WHERE snaptime=?";
constexpr char kDeleteUploaded[] = "DELETE FROM image WHERE snaptime=? AND md5=?";
constexpr char kDeleteBefore[] = "DELETE FROM image WHERE snaptime<=?";
constexpr char kSelectBefore[] = "SELECT snaptime,filename,md5 FROM image WHERE snaptime<=?";
// Rows deleted by one statement after a purge (two binds each).
constexpr std::size_t kGoneRowsPerDelete = 64;
constexpr char kRowUnder[] = "SELECT 1 FROM image WHERE substr(filename,1,?)=? LIMIT 1";

struct UploadSlot {
  ImageRecord record;
  std::unique_ptr<unsigned char[]> buffer;  // kept and reused while large enough
  std::uint64_t sequence = 0;               // given at push or refill; 0 while free
};

struct UploadQueue {
  std::mutex mutex;
  std::condition_variable cond;
  unsigned head = 0;
  unsigned tail = 0;
  std::uint64_t last_sequence = 0;  // guarded by mutex; only grows
  std::array<UploadSlot, kUploadQueueSlots> slots;
  // Snaptimes of captures whose side file is being written or whose row is
  // written but whose picture may not have its name yet; guarded by mutex.
  // A refill leaves their rows alone: the upload would find no file and
  // drop the row as if the picture were gone, and the capture queues itself
  // once it is stored.
  std::vector<std::string> storing;
};

UploadQueue g_queue;
std::atomic<unsigned> g_upload_stop{0};
std::atomic<void (*)()> g_row_written_hook{nullptr};
std::mutex g_side_files;

// Marks a capture as being stored from before its side file is written
// until it is queued (or given up).
class StoringMark {
 public:
  explicit StoringMark(const char *snaptime) : snaptime_(snaptime) {
    std::lock_guard lock(g_queue.mutex);
    g_queue.storing.push_back(snaptime_);
  }
  ~StoringMark() {
    std::lock_guard lock(g_queue.mutex);
    auto &v = g_queue.storing;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == snaptime_) {
        v.erase(it);
        break;
      }
    }
  }
  StoringMark(const StoringMark &) = delete;
  StoringMark &operator=(const StoringMark &) = delete;

 private:
  std::string snaptime_;
};

bool being_stored(const char *snaptime) {
  return std::find(g_queue.storing.begin(), g_queue.storing.end(), snaptime) != g_queue.storing.end();
}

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

}  // namespace

bool wuva_handleimage_plain_name(const char *text) { return text != nullptr && plain_name(text); }

namespace {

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

// A row of the index as it stood, column by column, so that it can be put
// back unchanged.
struct ValueFree {
  void operator()(sqlite3_value *v) const { sqlite3_value_free(v); }
};
using SavedRow = std::vector<std::unique_ptr<sqlite3_value, ValueFree>>;

// The row stored under snaptime, or an empty one when there is none (or it
// cannot be read).
SavedRow read_row(const char *snaptime) {
  SavedRow row;
  wuva_imageindex_run([&row, snaptime](sqlite3 *db) {
    row.clear();
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kSelectRow, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, snaptime, -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          row.emplace_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
          if (row.back() == nullptr) {
            row.clear();  // out of memory: treated as no row
            break;
          }
        }
      }
    }
    sqlite3_finalize(stmt);
    return rc;
  });
  return row;
}

// Writes a saved row back in place of whatever stands under its snaptime.
void restore_row(const SavedRow &row) {
  const int rc = wuva_imageindex_run([&row](sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int result = sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (std::size_t i = 0; result == SQLITE_OK && i < row.size(); ++i) {
      result = sqlite3_bind_value(stmt, static_cast<int>(i + 1), row[i].get());
    }
    if (result == SQLITE_OK) result = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return result;
  });
  if (rc != SQLITE_DONE) wuva_print("fail in restore image :%s\n", sqlite3_value_text(row[0].get()));
}

// One statement with text binds, stepped once; its result code.
int step_with(const char *sql, std::initializer_list<const char *> texts) {
  return wuva_imageindex_run([sql, texts](sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      int i = 1;
      for (const char *text : texts) sqlite3_bind_text(stmt, i++, text, -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return rc;
  });
}

int delete_where(const char *sql, const char *text, const char *failure) {
  const int rc = step_with(sql, {text});
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) wuva_print(failure, text);
  return rc;
}

}  // namespace

namespace wuva_store {

std::string md5_base64(const unsigned char *data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char *>(text), n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool insert_row(const ImageRecord &r) {
  const int rc = wuva_imageindex_run([&r](sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int result = sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    if (result == SQLITE_OK) {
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
      result = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return result;
  });
  if (rc != SQLITE_DONE) wuva_print("fail in insert image :%s\n", r.plate);
  return rc == SQLITE_DONE;
}

bool delete_uploaded_row(const char *snaptime, const char *md5) {
  const int rc = step_with(kDeleteUploaded, {snaptime, md5});
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) wuva_print("fail in delete image :%s\n", snaptime);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool find_row(const char *snaptime, std::string &filename, std::string &md5) {
  const SavedRow row = read_row(snaptime);
  if (row.size() < 17) return false;
  auto text = [&row](std::size_t c) {
    const unsigned char *t = sqlite3_value_text(row[c].get());
    return t != nullptr ? std::string(reinterpret_cast<const char *>(t)) : std::string();
  };
  filename = text(15);
  md5 = text(16);
  return true;
}

}  // namespace wuva_store

bool wuva_handleimage_build_path(ImageRecord &record, const char *root, const char *tenant, const char *channel,
                                 char (&dir)[64]) {
  record.filename[0] = '\0';
  dir[0] = '\0';
  // The log line names the refused id so that the operator knows which
  // setting to mend.
  for (const auto &[what, id] : {std::pair{"tenant", tenant}, std::pair{"channel", channel}}) {
    if (!plain_name(id)) {
      wuva_print("fail in image path: %s id \"%s\" is not a plain name\n", what, wuva_escape(id).c_str());
      return false;
    }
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

namespace {

std::string directory_of(const std::string &filename) {
  const std::size_t slash = filename.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : filename.substr(0, slash);
}

// Every failure of a picture write returns 1; a full card also wakes the
// retention cleaner (the notice's number in notice, when asked for).
int write_failed(int err, std::uint64_t *notice = nullptr) {
  if (disk_full(err)) {
    const std::uint64_t n = wuva_cleanimage_notify_disk_full();
    if (notice != nullptr) *notice = n;
  }
  return 1;
}

// Writes the picture's bytes to its side file "<name>.part", left open in fd
// for sync_part: the upload thread and the retention cleaner never see half
// a picture under its name, and an earlier picture of the same second stays
// intact when this write fails. 0 on success, 1 on failure (no side file is
// left then).
// A write refused for room sets notice to the number of the disk-full
// notice it gave (0 otherwise).
int write_part(const ImageRecord &record, const std::string &part, int &fd, std::uint64_t &notice) {
  notice = 0;
  const std::string dir = directory_of(record.filename);
  wuva_print("create image file: %s\n", dir.c_str());
  int err = make_dirs(dir);
  if (err != 0) {
    wuva_print("fail in create image dir: %d\n", err);
    return write_failed(err, &notice);
  }
  fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    wuva_print("fail in open image file: %d\n", err);
    return write_failed(err, &notice);
  }
  if (!jux::io::WriteAll(fd, record.data, record.size)) {
    err = errno;
    ::close(fd);
    fd = -1;
    wuva_print("fail in write image file: %d\n", err);
    ::unlink(part.c_str());
    return write_failed(err, &notice);
  }
  return 0;
}

// write_part, and once more after the disk-full purge the first attempt
// woke has run: the capture that met the full card is the one the purge
// makes room for. The lock on side files is let go while the purge runs
// (it looks at side files under it; nothing of this capture is on the card
// meanwhile).
int write_part_making_room(const ImageRecord &record, const std::string &part, int &fd,
                           std::unique_lock<std::mutex> &side_files) {
  std::uint64_t notice = 0;
  if (write_part(record, part, fd, notice) == 0) return 0;
  if (notice == 0) return 1;
  side_files.unlock();
  const bool purged =
      wuva_cleanimage_wait_purge(notice, std::chrono::milliseconds(kWuvaPurgeWaitLimit), g_upload_stop);
  side_files.lock();
  if (!purged) return 1;
  wuva_print("write image %s again after the disk-full purge\n", record.filename);
  return write_part(record, part, fd, notice);
}

// Syncs and closes the side file written by write_part. 0 on success, 1 on
// failure (the side file is removed then).
int sync_part(int fd, const std::string &part) {
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    wuva_print("fail in write image file: %d\n", err);
    ::unlink(part.c_str());
    return write_failed(err);
  }
  return 0;
}

// Puts the synced side file under the picture's name and makes the rename
// itself durable. 0 on success, 1 when the rename failed (the side file is
// removed then).
int publish_part(const std::string &part, const std::string &filename) {
  if (::rename(part.c_str(), filename.c_str()) != 0) {
    const int err = errno;
    wuva_print("fail in write image file: %d\n", err);
    ::unlink(part.c_str());
    return write_failed(err);
  }
  const int err = jux::io::SyncDirectoryOf(filename.c_str());
  // The picture is complete under its name; only its durability across a
  // power cut is in doubt, so it is kept and reported.
  if (err != 0) wuva_print("fail in sync image dir: %d\n", err);
  return 0;
}

}  // namespace

namespace wuva_store {

std::mutex &side_file_mutex() { return g_side_files; }

int publish_part(const std::string &part, const std::string &filename) { return ::publish_part(part, filename); }

}  // namespace wuva_store

int wuva_handleimage_write_jpeg(const ImageRecord &record) {
  const std::string filename(record.filename);
  const std::string part = filename + ".part";
  int fd = -1;
  std::uint64_t notice = 0;
  if (write_part(record, part, fd, notice) != 0 || sync_part(fd, part) != 0) return 1;
  return publish_part(part, filename);
}

void wuva_handleimage_process(ImageRecord &record) {
  // A capture without a picture would become an empty file with an index
  // row, or a queue entry with nothing to upload.
  if (record.data == nullptr || record.size == 0) {
    wuva_print("skip capture without image: %s %.15s\n", record.snaptime, record.plate);
    return;
  }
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
        // The start-up recovery must not meet its side file half written.
        std::unique_lock side_files(wuva_store::side_file_mutex());
        const std::string filename(record.filename);
        const std::string part = filename + ".part";
        int fd = -1;
        if (write_part_making_room(record, part, fd, side_files) == 0 && sync_part(fd, part) == 0) {
          publish_part(part, filename);
        }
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
      // The row goes in before the picture takes its name: a power cut in
      // between leaves a row and a complete side file, which the next start
      // puts under the name (their digests match), never a picture under
      // its name without a row, which counts as uploaded. The picture's
      // bytes are synced while the row is written (both must be on disk
      // before the rename, neither needs the other), so a capture waits for
      // two syncs in a row instead of three.
      std::unique_lock side_files(wuva_store::side_file_mutex());
      const StoringMark storing(record.snaptime);
      const std::string filename(record.filename);
      const std::string part = filename + ".part";
      // A picture of the same second kept in this side file for want of its
      // row is replaced by this capture, as one under its name would be.
      wuva_store::forget_unindexed(record.filename);
      int fd = -1;
      if (write_part_making_room(record, part, fd, side_files) != 0) break;
      // The digest comes first so that the row's sync starts together with
      // the picture's and the file system can serve both in one commit.
      std::string md5 = wuva_store::md5_base64(record.data, record.size);
      std::snprintf(record.md5, sizeof record.md5, "%s", md5.c_str());
      int synced = 1;
      std::thread syncer;
      try {
        syncer = std::thread([&synced, fd, &part] { synced = sync_part(fd, part); });
      } catch (const std::system_error &) {
        synced = sync_part(fd, part);  // no thread to spare: one after the other
      }
      // Two captures of one second share the snaptime, and the insert
      // replaces the earlier capture's row: kept here so that a failure
      // below puts it back instead of deleting it with this attempt's row
      // (the earlier picture is still on the card under the name).
      const SavedRow replaced = read_row(record.snaptime);
      const bool indexed = wuva_store::insert_row(record);
      if (void (*hook)() = g_row_written_hook.load(); hook != nullptr) hook();
      if (syncer.joinable()) syncer.join();
      if (synced == 0 && !indexed) {
        // No row (a full working directory, "jux.db" locked past its wait):
        // under its name the picture would count as uploaded and, once it
        // dropped off the queue, never go. It stays in its side file, is
        // uploaded from there, and takes its name once its row is written
        // or it has been uploaded; a restart meanwhile indexes it.
        wuva_print("keep image %s in its side file until its row is written\n", filename.c_str());
        // Counted as stored from here on: its bytes are synced, and so must
        // be its folder's entry, or a power cut could still lose it.
        if (const int err = jux::io::SyncDirectoryOf(part.c_str()); err != 0) {
          wuva_print("fail in sync image dir: %d\n", err);
        }
        wuva_store::remember_unindexed(record);
        ImageRecord entry = record;
        entry.size = 0;
        entry.data = nullptr;
        wuva_handleimage_queue_push(entry);
        break;
      }
      if (synced != 0 || publish_part(part, filename) != 0) {
        if (indexed && !replaced.empty()) {
          restore_row(replaced);
        } else if (indexed) {
          wuva_handleimage_delete_row(record.snaptime);
        }
        break;
      }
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

void wuva_handleimage_set_row_written_hook(void (*hook)()) { g_row_written_hook.store(hook); }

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
  slot.sequence = ++g_queue.last_sequence;
  g_queue.head = head;
  if (g_queue.head == g_queue.tail) {  // drop the oldest
    g_queue.tail = step_back(g_queue.tail);
    g_queue.slots[g_queue.tail].sequence = 0;
  }
  g_queue.cond.notify_all();
}

namespace {

// A row of the SELECT: its columns in the table's order, the order the
// insert binds them in.
ImageRecord record_of_row(sqlite3_stmt *stmt) {
  ImageRecord r;
  int column = 0;
  const auto text = [stmt, &column](auto &field) { copy_text(field, sqlite3_column_text(stmt, column++)); };
  // Each number cut to the width of its field, the columns taken in turn.
  const auto numbers = [stmt, &column](auto *...fields) {
    ((*fields = static_cast<std::remove_pointer_t<decltype(fields)>>(sqlite3_column_int64(stmt, column++))), ...);
  };
  text(r.snaptime);
  numbers(&r.height, &r.width, &r.vcolor, &r.vbrand, &r.vsize, &r.pcolor);
  text(r.plate);
  numbers(&r.lx, &r.ly, &r.rx, &r.ry, &r.ptype, &r.snaptype, &r.score);
  text(r.filename);
  text(r.md5);
  r.size = 0;
  return r;
}

}  // namespace

void wuva_handleimage_queue_refill() {
  // Rows of uploaded pictures whose delete failed are passed over (they are
  // not sent again): as many more rows are read, so those behind them come.
  const std::size_t limit = (kUploadQueueSlots - 1) + wuva_store::undeleted_count();
  std::vector<ImageRecord> found;
  const int rc = wuva_imageindex_run([&found, limit](sqlite3 *db) {
    found.clear();
    sqlite3_stmt *stmt = nullptr;
    int result = sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    if (result == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(limit));
      while ((result = sqlite3_step(stmt)) == SQLITE_ROW) found.push_back(record_of_row(stmt));
    }
    sqlite3_finalize(stmt);
    return result;
  });
  if (rc != SQLITE_DONE && rc != SQLITE_MISUSE) wuva_print("fail in query not upload images\n");
  struct Candidate {
    ImageRecord record;
    bool from_memory = false;
  };
  std::vector<Candidate> candidates;
  for (const ImageRecord &r : found) {
    if (!wuva_store::is_undeleted(r.snaptime, r.md5)) candidates.push_back({r, false});
  }
  // Pictures kept in their side files have no row to be read back: they
  // come from memory, newest first with the rows.
  for (const ImageRecord &r : wuva_store::unindexed()) candidates.push_back({r, true});
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
    return std::strcmp(a.record.snaptime, b.record.snaptime) > 0;
  });

  std::lock_guard lock(g_queue.mutex);
  for (const Candidate &c : candidates) {
    const unsigned next = step_on(g_queue.tail);
    if (next == g_queue.head) break;  // full: a capture came in meanwhile
    if (being_stored(c.record.snaptime)) continue;
    // Taken over by a newer capture of its second since it was listed.
    if (c.from_memory && !wuva_store::is_unindexed(c.record.filename, c.record.md5)) continue;
    UploadSlot &slot = g_queue.slots[g_queue.tail];
    copy_fields(slot.record, c.record);
    slot.sequence = ++g_queue.last_sequence;
    g_queue.tail = next;
  }
}

std::uint64_t wuva_handleimage_queue_front(ImageRecord &out, std::vector<unsigned char> &bytes) {
  std::lock_guard lock(g_queue.mutex);
  if (g_queue.head == g_queue.tail) return 0;
  const UploadSlot &slot = g_queue.slots[g_queue.head];
  const ImageRecord &r = slot.record;
  out = r;
  bytes.assign(r.data, r.data + (r.data != nullptr ? r.size : 0));
  out.data = bytes.empty() ? nullptr : bytes.data();
  out.capacity = static_cast<std::uint32_t>(bytes.capacity());
  return slot.sequence;
}

bool wuva_handleimage_queue_take(std::uint64_t sequence) {
  if (sequence == 0) return false;
  std::lock_guard lock(g_queue.mutex);
  unsigned position = g_queue.head;
  while (position != g_queue.tail && g_queue.slots[position].sequence != sequence) position = step_on(position);
  if (position == g_queue.tail) return false;  // dropped from the back meanwhile
  // Entries pushed in front of it move one slot on, keeping their order.
  while (position != g_queue.head) {
    const unsigned before = step_back(position);
    std::swap(g_queue.slots[position], g_queue.slots[before]);
    position = before;
  }
  g_queue.slots[g_queue.head].sequence = 0;
  g_queue.head = step_on(g_queue.head);
  return true;
}

std::size_t wuva_handleimage_queue_drop_copies(const ImageRecord &uploaded) {
  if (uploaded.size != 0 || uploaded.md5[0] == '\0') return 0;
  std::lock_guard lock(g_queue.mutex);
  std::size_t dropped = 0;
  unsigned position = g_queue.head;
  while (position != g_queue.tail) {
    const ImageRecord &r = g_queue.slots[position].record;
    const bool copy = r.size == 0 && std::strcmp(r.snaptime, uploaded.snaptime) == 0 &&
                      std::strcmp(r.filename, uploaded.filename) == 0 && std::strcmp(r.md5, uploaded.md5) == 0;
    if (!copy) {
      position = step_on(position);
      continue;
    }
    // Entries in front of it move one slot on, keeping their order.
    unsigned at = position;
    while (at != g_queue.head) {
      const unsigned before = step_back(at);
      std::swap(g_queue.slots[at], g_queue.slots[before]);
      at = before;
    }
    g_queue.slots[g_queue.head].sequence = 0;
    g_queue.head = step_on(g_queue.head);
    ++dropped;
    position = step_on(position);
  }
  return dropped;
}

void wuva_handleimage_queue_wait(const std::atomic<unsigned> &stop) {
  std::unique_lock lock(g_queue.mutex);
  g_queue.cond.wait(lock, [&stop] { return g_queue.head != g_queue.tail || stop.load() != 0; });
}

void wuva_handleimage_queue_wait_for(const std::atomic<unsigned> &stop, long limit_ms) {
  std::unique_lock lock(g_queue.mutex);
  g_queue.cond.wait_for(lock, std::chrono::milliseconds(limit_ms), [&stop] { return g_queue.head != g_queue.tail || stop.load() != 0; });
}

std::size_t wuva_handleimage_queue_size() {
  std::lock_guard lock(g_queue.mutex);
  return (g_queue.tail + kUploadQueueSlots - g_queue.head) % kUploadQueueSlots;
}

std::atomic<unsigned> &wuva_handleimage_upload_stop_flag() { return g_upload_stop; }

int wuva_handleimage_delete_before(const char *bound) {
  return delete_where(kDeleteBefore, bound, "fail in delete images before :%s\n");
}

int wuva_handleimage_delete_gone_before(const char *bound) {
  struct Row {
    std::string snaptime, filename, md5;
    bool no_md5;  // NULL in the table
  };
  std::vector<Row> rows;
  int rc = wuva_imageindex_run([&rows, bound](sqlite3 *db) {
    rows.clear();
    sqlite3_stmt *stmt = nullptr;
    int result = sqlite3_prepare_v2(db, kSelectBefore, -1, &stmt, nullptr);
    if (result == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_TRANSIENT);
      const auto text = [stmt](int c) {
        const unsigned char *t = sqlite3_column_text(stmt, c);
        return t != nullptr ? std::string(reinterpret_cast<const char *>(t)) : std::string();
      };
      while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.push_back({text(0), text(1), text(2), sqlite3_column_type(stmt, 2) == SQLITE_NULL});
      }
    }
    sqlite3_finalize(stmt);
    return result;
  });
  if (rc != SQLITE_DONE) {
    wuva_print("fail in delete images before :%s\n", bound);
    return rc;
  }
  // Only what is surely gone: a path that cannot be looked at keeps its
  // row (an upload that finds no picture drops the row itself).
  const auto gone = [](const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  std::size_t kept = 0;
  for (std::size_t from = 0; from < rows.size(); from += kGoneRowsPerDelete) {
    const std::size_t to = std::min(rows.size(), from + kGoneRowsPerDelete);
    // A capture holds this lock from its side file until its picture has
    // its name: a row looked at under it is not one being stored. The side
    // file is looked at first: a picture moves from it to its name.
    const std::lock_guard side_files(wuva_store::side_file_mutex());
    std::vector<const Row *> deletes;
    for (std::size_t i = from; i < to; ++i) {
      const Row &row = rows[i];
      if (gone(row.filename + ".part") && gone(row.filename)) {
        deletes.push_back(&row);
      } else {
        ++kept;
      }
    }
    if (deletes.empty()) continue;
    // One statement (one commit) for the lot. The digest too: a newer
    // capture of the same second keeps its row.
    std::string sql = "DELETE FROM image WHERE ";
    for (std::size_t i = 0; i < deletes.size(); ++i) {
      sql += i == 0 ? "(snaptime=? AND md5 IS ?)" : " OR (snaptime=? AND md5 IS ?)";
    }
    rc = wuva_imageindex_run([&sql, &deletes](sqlite3 *db) {
      sqlite3_stmt *stmt = nullptr;
      int result = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      if (result == SQLITE_OK) {
        int n = 1;
        for (const Row *row : deletes) {
          sqlite3_bind_text(stmt, n++, row->snaptime.c_str(), -1, SQLITE_TRANSIENT);
          if (row->no_md5) {
            sqlite3_bind_null(stmt, n++);
          } else {
            sqlite3_bind_text(stmt, n++, row->md5.c_str(), -1, SQLITE_TRANSIENT);
          }
        }
        result = sqlite3_step(stmt);
      }
      sqlite3_finalize(stmt);
      return result;
    });
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      wuva_print("fail in delete images before :%s\n", bound);
      return rc;
    }
  }
  if (kept > 0) wuva_print("keep %zu rows up to %s: their pictures are still on the card\n", kept, bound);
  return SQLITE_DONE;
}

bool wuva_handleimage_delete_row(const char *snaptime) {
  const int rc = delete_where(kDeleteRow, snaptime, "fail in delete image :%s\n");
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool wuva_handleimage_rows_under(const std::string &prefix) {
  bool any = true;  // what cannot be read is taken as there
  wuva_imageindex_run([&any, &prefix](sqlite3 *db) {
    any = true;
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kRowUnder, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(prefix.size()));
      sqlite3_bind_text(stmt, 2, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) any = false;
    }
    sqlite3_finalize(stmt);
    return rc;
  });
  return any;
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
  // A damaged index would keep the whole service down, and every capture
  // with it: it is set aside and a fresh one made.
  const int rc = wuva_imageindex_open();
  if (rc == SQLITE_FULL || rc == SQLITE_BUSY) {
    // Neither keeps the service down: captures are kept in their side
    // files meanwhile, as when a row cannot be written, and indexed once
    // the index opens. A full working directory is made room in as a
    // picture write that meets a full card does.
    wuva_print("db %s not opened yet (%d): tried again at each use\n", kWuvaDatabaseFile, rc);
    if (rc == SQLITE_FULL) wuva_cleanimage_notify_working_directory_full();
  } else if (rc != SQLITE_OK) {
    wuva_print("open db conn failed\n");
    wuva_print("error in initdb %d\n", rc);
    return 1;
  }
  wuva_store::forget_pending();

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
  wuva_imageindex_close();
}
