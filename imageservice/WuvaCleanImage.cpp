#include "WuvaCleanImage.h"

#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Retention cut-offs and the 03:00 start are reckoned at UTC+8, whatever
// the board's zone.
constexpr std::time_t kTimeZone = 28800;

struct CleanState {
  std::mutex mutex;  // only for the cleaner's wait and its early wake-up
  std::condition_variable cond;
  std::atomic<unsigned> disk_full{0};
  std::atomic<unsigned> stop{0};
  // Disk-full notices given and served (by a purge that began after them),
  // guarded by mutex: a picture write refused for room waits for the purge
  // its notice woke and is tried once more.
  std::uint64_t asked = 0;
  std::uint64_t served = 0;
  bool running = false;  // guarded by mutex: the thread takes notices
  std::condition_variable purged;
  std::thread thread;
  std::atomic<int> store_days{30};

  std::mutex clock_mutex;
  std::function<std::time_t()> clock;
  std::chrono::milliseconds hour{std::chrono::hours(1)};
};

CleanState g_clean;

std::time_t now() {
  std::lock_guard lock(g_clean.clock_mutex);
  return g_clean.clock ? g_clean.clock() : std::time(nullptr);
}

struct tm at_utc8(std::time_t t) {
  const std::time_t shifted = t + kTimeZone;
  struct tm out {};
  ::gmtime_r(&shifted, &out);
  return out;
}

struct Date {
  int year = 0, month = 0, day = 0;
  bool before(const Date &o) const {
    if (year != o.year) return year < o.year;
    if (month != o.month) return month < o.month;
    return day < o.day;
  }
};

// A day directory's date: up to 4 digits of year, 2 of month, 2 of day; a
// field the name does not supply counts as 0.
Date date_of(const char *name) {
  Date d;
  std::sscanf(name, "%4d%2d%2d", &d.year, &d.month, &d.day);
  return d;
}

bool dot_or_dotdot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Whether entry e of the directory open as fd is a directory itself (a link
// to one is not).
bool is_directory(int fd, const dirent *e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens name below the directory fd (or the working directory) as a
// directory without following a link.
Dir open_dir_at(int parent, const char *name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Dir();
  DIR *d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return Dir(d);
}

// Removes the directory name below parent with its content; whatever is not
// a directory is unlinked (a link as a link). A name that is not a directory
// stays.
void remove_tree_at(int parent, const char *name) {
  Dir dir = open_dir_at(parent, name);
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent *e = ::readdir(dir.get())) {
    if (dot_or_dotdot(e->d_name)) continue;
    if (is_directory(fd, e)) {
      remove_tree_at(fd, e->d_name);
    } else {
      ::unlinkat(fd, e->d_name, 0);
    }
  }
  dir.reset();
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Row bound of a removed day: its last second (the rows of that day's
// captures sort before it). Only the rows of pictures gone from the card
// go: a capture stored while the day's tree was removed (the day being
// written) keeps its row and is uploaded.
void delete_rows_of(const Date &d) {
  char bound[64];
  std::snprintf(bound, sizeof bound, "%04d%02d%02d235959", d.year, d.month, d.day);
  wuva_handleimage_delete_gone_before(bound);
}

// Reads the tenant id; false (the pass stops) when it is empty or not a
// plain name.
bool tenant_id(char (&tenant)[32]) {
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  if (tenant[0] == '\0') return false;
  if (!wuva_handleimage_plain_name(tenant)) {
    wuva_print("clean image: tenant id is not a plain name, nothing removed\n");
    return false;
  }
  return true;
}

// Everything in the root but the tenant's folder goes; plain files stay.
void remove_other_tenants(const std::string &root, const char *tenant) {
  Dir dir = open_dir_at(AT_FDCWD, root.c_str());
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent *e = ::readdir(dir.get())) {
    if (dot_or_dotdot(e->d_name) || std::strcmp(e->d_name, tenant) == 0) continue;
    if (is_directory(fd, e)) {
      remove_tree_at(fd, e->d_name);
    } else {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ::unlinkat(fd, e->d_name, 0);  // a link is removed as a link, never followed
      }
    }
  }
}

// Whether the day folder name below the tenant's folder (open as fd) holds
// a picture not yet uploaded: one with an index row, or one still in its
// side file (being written, or kept there until its row is written).
bool holds_pictures_not_uploaded(int fd, const std::string &folder, const std::string &name) {
  if (wuva_handleimage_rows_under(folder + "/" + name + "/")) return true;
  Dir day = open_dir_at(fd, name.c_str());
  if (!day) return false;
  const int day_fd = ::dirfd(day.get());
  while (const dirent *channel = ::readdir(day.get())) {
    if (dot_or_dotdot(channel->d_name) || !is_directory(day_fd, channel)) continue;
    Dir pictures = open_dir_at(day_fd, channel->d_name);
    if (!pictures) continue;
    while (const dirent *e = ::readdir(pictures.get())) {
      if (std::string_view(e->d_name).ends_with(".part")) return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t wuva_cleanimage_notify_disk_full() {
  std::lock_guard lock(g_clean.mutex);
  g_clean.disk_full.store(1);
  g_clean.cond.notify_all();
  return ++g_clean.asked;
}

bool wuva_cleanimage_wait_purge(std::uint64_t notice, std::chrono::milliseconds limit,
                                const std::atomic<unsigned> &stop) {
  std::unique_lock lock(g_clean.mutex);
  // Condition waits are not cut short by signals; a deadline keeps the
  // bound whatever the wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  g_clean.purged.wait_until(lock, deadline, [notice, &stop] {
    return g_clean.served >= notice || !g_clean.running || stop.load() != 0;
  });
  return g_clean.served >= notice;
}

void wuva_cleanimage_notify_working_directory_full() {
  struct stat here {};
  struct stat pictures {};
  const char *root = wuva_config_get_image_root();
  if (root == nullptr || ::stat(".", &here) != 0 || ::stat(root, &pictures) != 0) return;
  if (here.st_dev != pictures.st_dev) return;
  wuva_print("working directory full: purge the oldest day\n");
  wuva_cleanimage_notify_disk_full();
}

bool wuva_cleanimage_disk_full_requested() { return g_clean.disk_full.load() != 0; }

bool wuva_cleanimage_take_disk_full() {
  std::lock_guard lock(g_clean.mutex);
  return g_clean.disk_full.exchange(0) != 0;
}

void wuva_cleanimage_remove_tree(const char *path) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(path);
    return;
  }
  remove_tree_at(AT_FDCWD, path);
}

void wuva_cleanimage_disk_full_purge() {
  char tenant[32];
  if (!tenant_id(tenant)) return;
  const std::string root = wuva_config_get_image_root();
  remove_other_tenants(root, tenant);

  const std::string folder = root + "/" + tenant;
  Dir dir = open_dir_at(AT_FDCWD, folder.c_str());
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  Date oldest{10000, 100, 100};
  std::string oldest_name;
  while (const dirent *e = ::readdir(dir.get())) {
    if (dot_or_dotdot(e->d_name) || !is_directory(fd, e)) continue;
    const Date d = date_of(e->d_name);
    if (d.before(oldest)) {
      oldest = d;
      oldest_name = e->d_name;
    }
  }
  if (oldest_name.empty()) return;
  remove_tree_at(fd, oldest_name.c_str());
  delete_rows_of(oldest);
  wuva_print("delete oldest dir : %s\n", (folder + "/" + oldest_name).c_str());
}

void wuva_cleanimage_daily_pass(std::time_t at) {
  char tenant[32];
  if (!tenant_id(tenant)) return;
  char text[4];
  wuva_config_get_store_days(text, sizeof text);
  int days = 0;
  if (text[0] != '\0' && std::sscanf(text, "%d", &days) == 1) g_clean.store_days.store(days);
  days = g_clean.store_days.load();
  wuva_print("clean timeout file : storedays, %d\n", days);
  if (days <= 0) return;

  const struct tm cut = at_utc8(at - static_cast<std::time_t>(days) * 86400);
  const Date cutoff{cut.tm_year + 1900, cut.tm_mon + 1, cut.tm_mday};
  const std::string root = wuva_config_get_image_root();
  remove_other_tenants(root, tenant);

  const std::string folder = root + "/" + tenant;
  Dir dir = open_dir_at(AT_FDCWD, folder.c_str());
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  // Names first, removals after: the directory is not changed while read.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  while (const dirent *e = ::readdir(dir.get())) {
    if (!dot_or_dotdot(e->d_name)) entries.emplace_back(e->d_name, is_directory(fd, e));
  }
  // Captures are filed by their own time, whatever the board's clock says
  // now: the newest day is the one being written.
  std::string newest;
  Date newest_date{-1, -1, -1};
  for (const auto &[name, directory] : entries) {
    if (directory && newest_date.before(date_of(name.c_str()))) {
      newest_date = date_of(name.c_str());
      newest = name;
    }
  }
  for (const auto &[name, directory] : entries) {
    if (!directory) {
      ::unlinkat(fd, name.c_str(), 0);  // plain files (and links) do not belong here
      continue;
    }
    const Date d = date_of(name.c_str());
    if (!d.before(cutoff)) continue;
    // Age is judged by the board's clock, which may be far ahead (a clock
    // set wrong at start-up): pictures not yet uploaded and the day being
    // written stay. Only a full card removes them, oldest first.
    if (name == newest) {
      wuva_print("keep timeout dir being written : %s/%s\n", folder.c_str(), name.c_str());
      continue;
    }
    if (holds_pictures_not_uploaded(fd, folder, name)) {
      wuva_print("keep timeout dir with pictures not uploaded : %s/%s\n", folder.c_str(), name.c_str());
      continue;
    }
    // No rows point below it: none to delete.
    remove_tree_at(fd, name.c_str());
    wuva_print("delete timeout dir : %s/%s\n", folder.c_str(), name.c_str());
  }
}

int wuva_cleanimage_store_days() { return g_clean.store_days.load(); }

void wuva_cleanimage_thread() {
  // One day back, so that the first check from 03:00 on counts as a new day.
  int last_day = at_utc8(now()).tm_mday - 1;
  while (g_clean.stop.load() == 0) {
    // Taken before the purge: a notice that comes during it asks again.
    std::uint64_t notices = 0;
    bool purge = false;
    {
      std::lock_guard lock(g_clean.mutex);
      purge = g_clean.disk_full.exchange(0) != 0;
      notices = g_clean.asked;
    }
    if (purge) {
      wuva_cleanimage_disk_full_purge();
      std::lock_guard lock(g_clean.mutex);
      g_clean.served = notices;
      g_clean.purged.notify_all();
    }
    const std::time_t t = now();
    const struct tm local = at_utc8(t);
    if (local.tm_mday != last_day && local.tm_hour >= 3) {
      wuva_cleanimage_daily_pass(t);
      last_day = local.tm_mday;
    }
    std::unique_lock lock(g_clean.mutex);
    std::chrono::milliseconds hour;
    {
      std::lock_guard clock_lock(g_clean.clock_mutex);
      hour = g_clean.hour;
    }
    g_clean.cond.wait_for(lock, hour,
                          [] { return g_clean.disk_full.load() != 0 || g_clean.stop.load() != 0; });
    lock.unlock();
    std::this_thread::yield();
  }
}

int wuva_cleanimage_init(int /*argc*/, char ** /*argv*/) {
  const char *root = wuva_config_get_image_root();
  if (root == nullptr || root[0] == '\0') return 1;
  wuva_print("ok in clean root pool\n");
  wuva_print("ok in clean pool\n");
  wuva_print("ok in clean mutex\n");
  wuva_print("ok in clean cond\n");
  g_clean.stop.store(0);
  g_clean.store_days.store(30);
  {
    std::lock_guard lock(g_clean.mutex);
    g_clean.running = true;
  }
  try {
    g_clean.thread = std::thread(wuva_cleanimage_thread);
  } catch (const std::system_error &e) {
    {
      std::lock_guard lock(g_clean.mutex);
      g_clean.running = false;
    }
    wuva_print("error in clean thread %d\n", e.code().value());
    return 1;
  }
  wuva_print("ok in clean thread\n");
  return 0;
}

void wuva_cleanimage_destroy() {
  g_clean.stop.store(1);
  {
    std::lock_guard lock(g_clean.mutex);
    g_clean.running = false;  // no write waits for a purge any more
    g_clean.cond.notify_all();
    g_clean.purged.notify_all();
  }
  if (g_clean.thread.joinable()) g_clean.thread.join();
}

void wuva_cleanimage_set_clock(std::function<std::time_t()> clock, std::chrono::milliseconds hour) {
  std::lock_guard lock(g_clean.clock_mutex);
  g_clean.clock = std::move(clock);
  g_clean.hour = hour;
}
