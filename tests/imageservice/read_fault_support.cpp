/*
 * Wraps SQLite's default file system so that reads of the main database "jux.db" can be made to
 * fail with SQLITE_IOERR_READ. The IndexReadFaults constructor copies the current default VFS,
 * replaces only xOpen and registers the copy as the new default. x_open builds each File with the
 * real file placed right behind it, and every method forwards to that real file. x_read first asks
 * fail_now, which looks at a shared "failing" flag and a countdown of reads to fail. The
 * destructor makes the saved VFS the default again.
 */
#include "read_fault_support.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace {

// State shared by every connection and thread that opens files through the wrapper, hence atomics.
struct Faults {
  std::atomic<int> next{0};
  std::atomic<bool> failing{false};
  std::atomic<int> failed{0};
  // The default VFS at construction; its other methods stay in the copy, and its xOpen opens the
  // real file.
  sqlite3_vfs *base = nullptr;
  // Global so that it outlives its registration; SQLite keeps only the pointer.
  sqlite3_vfs vfs{};
};

Faults g_faults;

// The wrapped file: ours first, the real one right behind it.
struct File {
  // Must stay the first member: SQLite hands over a sqlite3_file pointer, which is cast back to
  // File.
  sqlite3_file file;
  // Points into the same allocation, just past this File (see x_open and szOsFile).
  sqlite3_file *real;
  bool index;
};

sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

// The flag wins and leaves the countdown untouched. Otherwise the loop takes one from next only
// while it is positive, so with next = 2 the first two reads fail and the third sees 0 and passes.
// compare_exchange_weak reloads n when another thread got there first.
bool fail_now() {
  if (g_faults.failing.load()) return true;
  int n = g_faults.next.load();
  while (n > 0 && !g_faults.next.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

int x_close(sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 offset) {
  // Only the index file's reads are failed, and only these injected failures are counted.
  if (reinterpret_cast<File *>(f)->index && fail_now()) {
    g_faults.failed.fetch_add(1);
    return SQLITE_IOERR_READ;
  }
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}
int x_write(sqlite3_file *f, const void *buf, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file *f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file *f, int lock) { return real(f)->pMethods->xLock(real(f), lock); }
int x_unlock(sqlite3_file *f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); }
int x_check(sqlite3_file *f, int *out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_control(sqlite3_file *f, int op, void *arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file *f, int page, int size, int extend, void volatile **out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file *f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file *, sqlite3_int64 offset, int amount, void **out) {
  *out = nullptr;  // no memory map: every page is read through x_read
  (void)offset;
  (void)amount;
  return SQLITE_OK;
}
// x_fetch maps nothing, so there is nothing to release.
int x_unfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {3,          x_close,     x_read,      x_write,        x_truncate,    x_sync,
                                     x_file_size, x_lock,     x_unlock,    x_check,        x_control,     x_sector,
                                     x_device,   x_shm_map,   x_shm_lock,  x_shm_barrier,  x_shm_unmap,   x_fetch,
                                     x_unfetch};

// Reads of the real file go through x_read because x_fetch never maps anything.
int x_open(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *out_flags) {
  File *file = reinterpret_cast<File *>(f);
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  // Left null unless the real open produced methods, so SQLite calls x_close exactly when the real
  // file also needs closing.
  file->file.pMethods = nullptr;
  const std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
  // A null name (a temporary file) yields an empty path and is never the index. Journal and WAL
  // files lack SQLITE_OPEN_MAIN_DB, and a name such as "xjux.db" fails both tests.
  file->index = (flags & SQLITE_OPEN_MAIN_DB) != 0 && (path == "jux.db" || path.ends_with("/jux.db"));
  const int rc = g_faults.base->xOpen(g_faults.base, name, file->real, flags, out_flags);
  if (file->real->pMethods != nullptr) file->file.pMethods = &kMethods;
  return rc;
}

}  // namespace

namespace wuva_test {

// Resets the counters so that nothing from an earlier instance carries over.
IndexReadFaults::IndexReadFaults() {
  g_faults.next.store(0);
  g_faults.failing.store(false);
  g_faults.failed.store(0);
  g_faults.base = sqlite3_vfs_find(nullptr);
  g_faults.vfs = *g_faults.base;
  // SQLite allocates this many bytes per open file: the File header plus the room the real file
  // needs, which x_open reaches as file + 1.
  g_faults.vfs.szOsFile = static_cast<int>(sizeof(File)) + g_faults.base->szOsFile;
  g_faults.vfs.zName = "jux_read_faults";
  g_faults.vfs.xOpen = x_open;
  g_faults.vfs.pNext = nullptr;
  // The second argument 1 makes this VFS the default for connections opened from now on.
  sqlite3_vfs_register(&g_faults.vfs, 1);
}

IndexReadFaults::~IndexReadFaults() {
  sqlite3_vfs_unregister(&g_faults.vfs);
  // base was never unregistered; registering it again with 1 just makes it the default again.
  sqlite3_vfs_register(g_faults.base, 1);
}

// Replaces any remaining count rather than adding to it.
void IndexReadFaults::fail_next(int count) { g_faults.next.store(count); }

void IndexReadFaults::set_failing(bool failing) { g_faults.failing.store(failing); }

int IndexReadFaults::failed() const { return g_faults.failed.load(); }

}  // namespace wuva_test
