#include "WuvaImageIndex.h"

#include "JuxFileIo.h"
#include "JuxSettings.h"
#include "JuxSqlite.h"
#include "WuvaCleanImage.h"
#include "WuvaLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS image(snaptime TEXT PRIMARY KEY, height INT, width INT, vcolor INT, vbrand INT, "
    "vsize INT, pcolor INT, plate TEXT, lx INT, ly INT, rx INT, ry INT, ptype INT, snaptype INT, score INT, "
    "filename TEXT, md5 TEXT);";
constexpr char kColumns[] = "snaptime,height,width,vcolor,vbrand,vsize,pcolor,plate,lx,ly,rx,ry,ptype,snaptype,score,"
                            "filename,md5";
constexpr int kColumnCount = 17;

// The connection and what guards its replacement: every use holds the lock
// shared (SQLite's serialized mode lets the three threads use the one
// connection at once); setting a damaged index aside holds it alone.
struct Index {
  std::shared_mutex lock;
  jux::sqlite::Connection db;      // empty while closed
  std::uint64_t generation = 0;    // grows with every connection made
  bool wanted = false;             // between open and close
};

Index g_index;

// Whether a failure says the working directory has no room: SQLite's own
// code for it, or an I/O or open failure whose system error is ENOSPC or
// EDQUOT (the log's index "-shm" cannot be made, say). sys_err is
// sqlite3_system_errno, which only such failures set.
bool no_room(int rc, int sys_err) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_FULL) return true;
  return (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && (sys_err == ENOSPC || sys_err == EDQUOT);
}

// An I/O failure while the working directory has not one block left is
// taken for want of room even when SQLite kept no system error for it: a
// full directory must never get the index set aside.
bool working_directory_full(int rc) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
  struct statvfs fs {};
  return ::statvfs(".", &fs) == 0 && fs.f_bavail == 0;
}

// Whether a failure to open passes by itself: an I/O error (a card whose
// reads fail for a while), a lock held by another program past its wait,
// or the process short of memory or descriptors. Such an index is not set
// aside: it holds the rows of the pictures not yet uploaded, which a copy
// could not read either.
bool passing(int rc, int sys_err) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_IOERR || primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_NOMEM ||
      primary == SQLITE_INTERRUPT) {
    return true;
  }
  return primary == SQLITE_CANTOPEN &&
         (sys_err == EIO || sys_err == EMFILE || sys_err == ENFILE || sys_err == ENOMEM || sys_err == EINTR);
}

// Opens "jux.db" and readies it: a busy timeout so that an outside reader or
// writer delays a statement instead of failing it, write-ahead logging with a
// full sync at every commit (one sync per row, durable across a power cut),
// and the table. The log is kept small (checkpointed every few pages, cut
// back when it starts over) and, at a close, checkpointed and emptied but
// left in place with its "-shm" index: a start on a full working directory
// then needs no new file to open the index. SQLITE_OK, or the first
// failing result code (its system error in sys_err).
int open_index(sqlite3 *&db, int &sys_err) {
  db = nullptr;
  sys_err = 0;
  (void)jux::io::CreateIfMissing(kWuvaDatabaseFile, jux::io::kRecordFileMode);
  int rc = sqlite3_open_v2(kWuvaDatabaseFile, &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kWuvaDatabaseBusyMs);
  if (rc == SQLITE_OK) {
    int persist = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  const std::string log_limit = "PRAGMA journal_size_limit=" + std::to_string(jux::settings::kIndexLogLimitBytes) +
                                ";PRAGMA wal_autocheckpoint=" +
                                std::to_string(jux::settings::kIndexLogCheckpointPages) + ";";
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, log_limit.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (db != nullptr) sys_err = sqlite3_system_errno(db);
    sqlite3_close(db);
    db = nullptr;
  }
  return rc;
}

int open_index(sqlite3 *&db) {
  int sys_err = 0;
  return open_index(db, sys_err);
}

// A damaged page inside the file (the table's root, a leaf) leaves the
// header sound and the open succeeds: the quick check walks every page.
// SQLITE_OK for a sound index, SQLITE_CORRUPT for a damaged one; a check
// that cannot run (a lock held too long) counts as sound, the statements
// later find any damage themselves.
int check_index(sqlite3 *db) {
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
      rc = text != nullptr && std::strcmp(text, "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
    }
  }
  sqlite3_finalize(stmt);
  if (!wuva_imageindex_damaged(rc)) return SQLITE_OK;
  return SQLITE_CORRUPT;
}

constexpr std::string_view kCopyPrefix = "jux.db.corrupt-";
constexpr const char *kCopySideFiles[] = {"-wal", "-journal", "-shm"};

// A set-aside copy's name, "jux.db.corrupt-<14 digits>" with "-<n>" for a
// second copy of the same second, taken apart for ordering; false for any
// other name (a side file of a copy included).
bool parse_copy_name(std::string_view name, std::string_view &stamp, unsigned long &n) {
  if (name.substr(0, kCopyPrefix.size()) != kCopyPrefix) return false;
  std::string_view rest = name.substr(kCopyPrefix.size());
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (rest.size() < 14 || !digits(rest.substr(0, 14))) return false;
  stamp = rest.substr(0, 14);
  rest.remove_prefix(14);
  n = 0;
  if (rest.empty()) return true;
  if (rest[0] != '-' || !digits(rest.substr(1)) || rest.size() > 10) return false;
  n = std::stoul(std::string(rest.substr(1)));
  return true;
}

// Removes the set-aside copies (each with its side files) beyond the newest
// few, so that repeated damage does not fill the working directory, which
// the lane controller needs for its records and logs. Newest goes by the
// name's stamp, but the copy just made is always kept: the board's clock
// may be wrong when it is made, and it holds the newest damage.
void remove_old_copies(const std::string &made) {
  DIR *dir = ::opendir(".");
  if (dir == nullptr) return;
  struct Copy {
    std::string name;
    std::string stamp;
    unsigned long n;
  };
  std::vector<Copy> older;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view stamp;
    unsigned long n = 0;
    if (entry->d_name != made && parse_copy_name(entry->d_name, stamp, n)) {
      older.push_back({entry->d_name, std::string(stamp), n});
    }
  }
  ::closedir(dir);
  const std::size_t keep = jux::settings::kDamagedIndexCopiesKept > 0 ? jux::settings::kDamagedIndexCopiesKept - 1 : 0;
  if (older.size() <= keep) return;
  std::sort(older.begin(), older.end(), [](const Copy &a, const Copy &b) {
    return std::tie(a.stamp, a.n) > std::tie(b.stamp, b.n);
  });
  for (std::size_t i = keep; i < older.size(); ++i) {
    const std::string &name = older[i].name;
    // An index that could not be opened because it was a folder went
    // aside as one.
    int err = ::unlink(name.c_str()) == 0 ? 0 : errno;
    if (err == EISDIR) {
      wuva_cleanimage_remove_tree(name.c_str());
      err = ::access(name.c_str(), F_OK) == 0 ? EISDIR : 0;
    }
    if (err != 0 && err != ENOENT) {
      wuva_print("fail in remove old corrupt db %s: %d\n", name.c_str(), err);
      continue;
    }
    for (const char *side : kCopySideFiles) ::unlink((name + side).c_str());
    wuva_print("removed old corrupt db %s\n", name.c_str());
  }
}

// Moves a damaged index and its side files out of the way under a dated
// name, keeping their bytes for a later look (the rows still readable in
// them are already in the fresh index). The name moved to, or empty when
// the database itself could not be moved.
std::string move_aside() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string target;
  for (int n = 0; n < 100; ++n) {
    std::string candidate = std::string(kWuvaDatabaseFile) + ".corrupt-" + stamp;
    if (n > 0) candidate += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, kWuvaDatabaseFile, AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      target = candidate;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (target.empty()) {
    wuva_print("fail in move aside corrupt db %s: %d\n", kWuvaDatabaseFile, errno);
    return target;
  }
  // A log or journal belongs to the damaged file and must not be replayed
  // into the fresh one; it goes with the file (its commits may hold rows).
  // An empty log (as an orderly stop leaves it) holds nothing and goes.
  for (const char *side : {"-wal", "-journal"}) {
    const std::string from = std::string(kWuvaDatabaseFile) + side;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(from.c_str());
      continue;
    }
    if (::rename(from.c_str(), (target + side).c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
  }
  ::unlink((std::string(kWuvaDatabaseFile) + "-shm").c_str());
  wuva_print("corrupt db %s moved to %s, creating a new one\n", kWuvaDatabaseFile, target.c_str());
  remove_old_copies(target);
  return target;
}

// Copies the rows of one scan of the old index into the new one; false
// when the scan ended on an error (a damaged page) before its end. last
// is the largest rowid seen.
bool copy_scan(sqlite3 *from, const char *sql, sqlite3_int64 bound, sqlite3 *to, std::size_t &copied,
               sqlite3_int64 &last) {
  const std::string insert = std::string("INSERT OR IGNORE INTO image(") + kColumns +
                             ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
  jux::sqlite::Statement read(from, sql);
  jux::sqlite::Statement write(to, insert.c_str());
  if (!read.ok() || !write.ok()) return false;
  sqlite3_bind_int64(read.get(), 1, bound);
  int rc;
  while ((rc = read.step()) == SQLITE_ROW) {
    const sqlite3_int64 rowid = sqlite3_column_int64(read.get(), 0);
    if (rowid > last) last = rowid;
    for (int c = 0; c < kColumnCount; ++c) sqlite3_bind_value(write.get(), c + 1, sqlite3_column_value(read.get(), c + 1));
    if (write.step() == SQLITE_DONE) ++copied;
    write.reset();
  }
  return rc == SQLITE_DONE;
}

// Fills the fresh index with the rows still readable in the damaged one:
// in rowid order up to the first damaged page, then from the end back to
// it, so that a damaged page in the middle costs only its own rows. The
// number of rows copied, -1 when the damaged file cannot be opened at all.
long copy_rows(const char *from, sqlite3 *to) {
  sqlite3 *old = nullptr;
  // Read and write: the damaged file's log is read with it.
  if (sqlite3_open_v2(from, &old, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(old);
    return -1;
  }
  const std::string forward = std::string("SELECT rowid,") + kColumns + " FROM image WHERE rowid>? ORDER BY rowid";
  const std::string backward =
      std::string("SELECT rowid,") + kColumns + " FROM image WHERE rowid>? ORDER BY rowid DESC";
  std::size_t copied = 0;
  sqlite3_int64 last = INT64_MIN;
  sqlite3_exec(to, "BEGIN;", nullptr, nullptr, nullptr);
  if (!copy_scan(old, forward.c_str(), INT64_MIN, to, copied, last)) {
    sqlite3_int64 ignored = last;
    copy_scan(old, backward.c_str(), last, to, copied, ignored);
  }
  const int rc = sqlite3_exec(to, "COMMIT;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(to, "ROLLBACK;", nullptr, nullptr, nullptr);
    copied = 0;
  }
  sqlite3_close(old);
  return static_cast<long>(copied);
}

// The fresh index is filled under this name beside the damaged "jux.db"
// and takes its place only once whole, so that a kill or a power cut at any
// moment leaves either the damaged index in place (found and repaired again
// at the next start) or the fresh one with its rows: never an empty index
// next to a set-aside one whose rows nothing copies any more (their
// pictures would count as uploaded and never go).
constexpr char kFreshFile[] = "jux.db.fresh";

void remove_with_side_files(const std::string &name) {
  ::unlink(name.c_str());
  for (const char *side : kCopySideFiles) ::unlink((name + side).c_str());
}

// Makes the fresh index with the rows still readable in the damaged
// "jux.db" (closed by now), synced: a rollback journal, not a log, keeps
// every row in the file itself once it is closed, and the folder is synced
// so that the journal's removal (the commit) holds before the damaged index
// goes aside. The rows copied as copy_rows counts them; no fresh file is
// left when it cannot be made.
long make_fresh() {
  remove_with_side_files(kFreshFile);
  (void)jux::io::CreateIfMissing(kFreshFile, jux::io::kRecordFileMode);
  sqlite3 *fresh = nullptr;
  int rc = sqlite3_open_v2(kFreshFile, &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(fresh, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(fresh, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(fresh, kCreateTable, nullptr, nullptr, nullptr);
  const long copied = rc == SQLITE_OK ? copy_rows(kWuvaDatabaseFile, fresh) : 0;
  if (sqlite3_close(fresh) != SQLITE_OK || rc != SQLITE_OK) {
    remove_with_side_files(kFreshFile);
    return copied;
  }
  jux::io::SyncDirectoryOf(kFreshFile);
  return copied;
}

// Puts the fresh index in the place of "jux.db" (gone aside); false when
// there is none or it cannot be renamed. Side files still under "jux.db"'s
// name belong to the damaged index (a kill while it went aside), whose rows
// the fresh one already holds: replayed into the fresh one they would
// damage it.
bool take_fresh() {
  for (const char *side : kCopySideFiles) ::unlink((std::string(kWuvaDatabaseFile) + side).c_str());
  if (::rename(kFreshFile, kWuvaDatabaseFile) != 0) {
    if (errno != ENOENT) wuva_print("fail in rename %s to %s: %d\n", kFreshFile, kWuvaDatabaseFile, errno);
    return false;
  }
  jux::io::SyncDirectoryOf(kWuvaDatabaseFile);
  return true;
}

// A fresh index left by a repair that a kill or a power cut stopped: whole
// once the damaged index has gone aside, so it takes the missing "jux.db"'s
// place; beside "jux.db" (the damaged index, still in place and repaired
// again) it may be unfinished and is removed.
void settle_fresh() {
  if (::access(kFreshFile, F_OK) != 0) return;
  if (::access(kWuvaDatabaseFile, F_OK) == 0) {
    remove_with_side_files(kFreshFile);
    wuva_print("removed unfinished %s\n", kFreshFile);
    return;
  }
  if (errno == ENOENT && take_fresh()) wuva_print("took %s for the missing %s\n", kFreshFile, kWuvaDatabaseFile);
}

// Replaces the damaged "jux.db" (closed by now) with a fresh index holding
// the rows still readable in it. The name the damaged index went to, or
// empty when it could not be moved (it then stays in use).
std::string replace_damaged() {
  const long copied = make_fresh();
  std::string aside = move_aside();
  if (aside.empty()) {
    remove_with_side_files(kFreshFile);
    return aside;
  }
  take_fresh();
  if (copied < 0) {
    wuva_print("no rows readable in %s\n", aside.c_str());
  } else {
    wuva_print("copied %ld rows of %s into the new %s\n", copied, aside.c_str(), kWuvaDatabaseFile);
  }
  return aside;
}

// Makes the connection (the lock held alone): settles a repair cut short,
// opens, checks, and replaces an index the database reports as damaged, or
// one it cannot use at all (a folder in its place, a format it does not
// read), with a fresh one holding what the old one still holds. A failure
// that passes (a read error of a failing card among them) leaves the index
// as it is, with its rows: a card whose reads fail for a while must not
// cost the rows of every picture not yet uploaded. SQLITE_OK; SQLITE_FULL
// when there is no room for it, SQLITE_BUSY when the failure passes (both
// tried again at the next use); otherwise the code of the failure.
int connect_locked(bool check) {
  settle_fresh();
  sqlite3 *db = nullptr;
  int sys_err = 0;
  int rc = open_index(db, sys_err);
  if (rc == SQLITE_OK && check) {
    rc = check_index(db);
    if (rc != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  bool set_aside = wuva_imageindex_damaged(rc);
  if (rc != SQLITE_OK && !set_aside && !no_room(rc, sys_err) && !working_directory_full(rc) &&
      !passing(rc, sys_err)) {
    wuva_print("cannot open db %s: %d (%d), setting it aside\n", kWuvaDatabaseFile, rc, sys_err);
    set_aside = true;
  }
  if (set_aside && !replace_damaged().empty()) rc = open_index(db, sys_err);
  if (rc != SQLITE_OK) {
    if (no_room(rc, sys_err) || working_directory_full(rc)) return SQLITE_FULL;
    if (passing(rc, sys_err)) {
      wuva_print("cannot open db %s yet: %d (%d), tried again\n", kWuvaDatabaseFile, rc, sys_err);
      return SQLITE_BUSY;
    }
    return rc;
  }
  g_index.db.reset(db);
  ++g_index.generation;
  return SQLITE_OK;
}

// After a write refused for room: a checkpoint that writes the log back
// into the index and empties it, giving its bytes back to the working
// directory. Whether it did (the write may then go in).
bool give_back_log(sqlite3 *db) {
  int log_frames = 0;
  int done_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &done_frames);
  wuva_print("index log checkpoint after a write refused for room: %d\n", rc);
  return rc == SQLITE_OK;
}

// After a use found the index damaged (or closed for want of room): sets it
// aside and makes a fresh one, unless another thread already did since the
// use began. true when the use should run again.
bool repair(std::uint64_t seen, bool had_connection) {
  std::unique_lock lock(g_index.lock);
  if (!g_index.wanted) return false;
  if (g_index.generation != seen) return g_index.db != nullptr;
  if (g_index.db && had_connection) {
    // Closed first: a file renamed under an open connection would still
    // take its writes, and its log is named after the path.
    g_index.db.reset();
    if (replace_damaged().empty()) {
      // It cannot be set aside: go on with it, the next damaged result tries again.
      sqlite3 *db = nullptr;
      if (open_index(db) == SQLITE_OK) {
        g_index.db.reset(db);
        ++g_index.generation;
      }
      return false;
    }
    return connect_locked(false) == SQLITE_OK;
  }
  if (!g_index.db) {
    if (connect_locked(true) != SQLITE_OK) return false;
    wuva_print("opened db %s\n", kWuvaDatabaseFile);
    return true;
  }
  return false;
}

}  // namespace

bool wuva_imageindex_damaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

int wuva_imageindex_open() {
  std::unique_lock lock(g_index.lock);
  g_index.db.reset();
  const int rc = connect_locked(true);
  g_index.wanted = rc == SQLITE_OK || rc == SQLITE_FULL || rc == SQLITE_BUSY;
  return rc;
}

bool wuva_imageindex_waiting() {
  std::shared_lock lock(g_index.lock);
  return g_index.wanted && !g_index.db;
}

void wuva_imageindex_close() {
  std::unique_lock lock(g_index.lock);
  g_index.wanted = false;
  g_index.db.reset();
}

int wuva_imageindex_run(const std::function<int(sqlite3 *)> &use) {
  for (int round = 0;; ++round) {
    std::uint64_t seen = 0;
    bool had_connection = false;
    bool again = false;
    int rc = SQLITE_MISUSE;
    {
      std::shared_lock lock(g_index.lock);
      if (!g_index.wanted) return SQLITE_MISUSE;
      seen = g_index.generation;
      if (g_index.db) {
        had_connection = true;
        rc = use(g_index.db.get());
        if (round == 0 && no_room(rc, sqlite3_system_errno(g_index.db.get()))) again = give_back_log(g_index.db.get());
      }
    }
    if (again) continue;
    if ((had_connection && !wuva_imageindex_damaged(rc)) || round > 0) return rc;
    if (!repair(seen, had_connection)) return rc;
  }
}
