#include "WuvaConfig.h"

#include "JuxSettings.h"
#include "JuxSynchronizationSignal.h"  // the hand-off file names both programs use
#include "JuxFileIo.h"
#include "WuvaLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// The process-wide configuration record. Capacities include the terminating
// zero; a stored value is cut to its capacity less one.
struct ImageConfig {
  char key47[64] = {};
  char key48[64] = {};
  std::mutex mutex;  // guards the ten key values
  char device_id[32] = {};
  char device_key[32] = {};
  char callback_url[100] = {};
  char sts_url[100] = {};
  char store_type[3] = {};  // at most 2 characters are kept
  char tenant_id[32] = {};
  char channel_id[32] = {};
  char store_days[4] = {};  // at most 3 characters are kept
  char image_root[50] = {};
  std::atomic<unsigned> stop{0};
};

ImageConfig g_config;

// The loader's buffers: a line of at most 99 characters, a key of at most 11
// and a value of at most 91; longer keys and values are cut to these.
constexpr std::size_t kLineBuffer = 100;
constexpr std::size_t kKeyBuffer = 12;
constexpr std::size_t kValueBuffer = 92;

const std::string &default_sts_url() {
  static const std::string url = std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/stsToken";
  return url;
}
const std::string &default_callback_url() {
  static const std::string url = std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/cb";
  return url;
}

void copy_cut(char *out, std::size_t size, const char *value) {
  if (out == nullptr || size == 0) return;
  std::size_t n = std::strlen(value);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, value, n);
  out[n] = '\0';
}

template <std::size_t N>
void store_cut(char (&field)[N], const char *value) {
  copy_cut(field, N, value);
}

template <std::size_t N>
void get_value(const char (&field)[N], const char *fallback, char *out, std::size_t size) {
  std::lock_guard lock(g_config.mutex);
  copy_cut(out, size, field[0] != '\0' ? field : fallback);
}

void remove_whitespace(std::string &text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; });
}

// Splits like strtok with "=" as separator: runs of "=" separate tokens,
// leading ones are skipped. Only the first two tokens matter.
bool split_line(const char *line, std::string &key, std::string &value) {
  std::string_view rest(line);
  auto next_token = [&rest]() -> std::string_view {
    std::size_t start = rest.find_first_not_of('=');
    if (start == std::string_view::npos) {
      rest = {};
      return {};
    }
    rest.remove_prefix(start);
    std::size_t end = rest.find('=');
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
  };
  std::string_view k = next_token();
  std::string_view v = next_token();
  if (k.empty() || v.empty()) return false;
  key.assign(k);
  value.assign(v);
  return true;
}

// Cuts a value at its first CR or LF so that it stays on its own line.
std::string one_line(const char *value) {
  std::string text(value == nullptr ? "" : value);
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Opens for writing, creating the file 0600 and keeping an existing one 0600:
// the files written here hold the device key.
int open_private(const char *path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string &text) { return jux::io::WriteAll(fd, text.data(), text.size()); }

// Replaces path whole (jux::io::ReplaceFile): the text goes to a new
// private side file beside it, is synced and renamed over path, and the
// rename is synced. A failure at any point leaves the old file as it was.
// 0 on success, otherwise the errno of the failing step.
int replace_file(const std::string &path, const std::string &text) {
  return jux::io::ReplaceFile(path.c_str(), text.data(), text.size(), 0600);
}

// Whether "jux.pid" still waits to be written: a start found no room for it.
std::atomic<bool> g_pid_file_pending{false};

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

// Writes "jux.pid"; 0, or the errno of the failure (the file is not left
// behind truncated: it would name no process). quiet leaves a failure out
// of the log (the retries of a start without room).
int write_pid_file(bool quiet) {
  int fd = open_private(File_JuxPidFileName);
  if (fd < 0) {
    const int err = errno;
    if (!quiet) wuva_print("fail in open pid file: %d\n", err);
    return err;
  }
  int err = write_all(fd, std::to_string(::getpid())) ? 0 : errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    if (!quiet) wuva_print("fail in write pid file: %d\n", err);
    ::unlink(File_JuxPidFileName);  // truncated by us: it names no process
  }
  return err;
}

// Finds the lane controller's device-id file: the first entry in directory
// order, not a directory, whose name splits at runs of "." into a device
// type, "Parameter" and "DeviceId" (case ignored) and nothing more. A name
// that goes on past "DeviceId" is never the file itself: it may be the side
// file of a whole-file rewrite that was cut off ("<name>.<pid>.<n>.tmp"),
// which the lane controller would never read and which a later start-up
// removes, or a copy someone kept ("<name>.old").
bool find_device_id_file(std::string &name) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    wuva_print("fail in get current path: %d\n", errno);
    return false;
  }
  DIR *dir = ::opendir(cwd);
  if (dir == nullptr) {
    wuva_print("fail in open current path: %d\n", errno);
    return false;
  }
  bool found = false;
  while (struct dirent *entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string_view rest(entry->d_name);
    std::string_view pieces[3];
    for (auto &piece : pieces) {
      std::size_t start = rest.find_first_not_of('.');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::size_t end = rest.find('.');
      piece = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    std::string type(pieces[0]);
    wuva_print("devicetype:%s\n", type.c_str());
    auto equal_nocase = [](std::string_view a, const char *b) {
      return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
    };
    if (rest.empty() && equal_nocase(pieces[1], "Parameter") && equal_nocase(pieces[2], "DeviceId")) {
      name = entry->d_name;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  if (!found) wuva_print("no found deviceid file\n");
  return found;
}

}  // namespace

int wuva_config_init(int argc, char **argv) {
  static constexpr char kRootOption[] = "-image_root";
  if (argc >= 3) {
    if (std::strncmp(argv[1], kRootOption, sizeof kRootOption - 1) != 0) {
      wuva_print("Arguments error!!! Use ./wuva_image -image_root /mnt/mcard\n");
      return 1;
    }
    store_cut(g_config.image_root, argv[2]);
  } else {
    store_cut(g_config.image_root, "[NONE]");
  }
  g_config.stop.store(0);
  // Side files of rewrites a power cut interrupted (one may be a copy of
  // "image.conf" with the device key): gone before this process rewrites
  // anything. The lane controller's rewrites in progress stay.
  for (const std::string &name : jux::io::RemoveStaleSideFiles(".")) {
    wuva_print("removed %s, left by an interrupted rewrite\n", wuva_escape(name).c_str());
  }
  // The module's state is plain members; the step lines keep the start-up
  // log in the form the field tools look for.
  wuva_print("ok in config root pool\n");
  wuva_print("ok in conf pool\n");
  wuva_print("ok in config mutex\n");
  wuva_config_load();
  g_pid_file_pending.store(false);
  const int err = write_pid_file(false);
  if (err == 0) return 0;
  // A full working directory must not keep the service down: pictures are
  // still stored and uploaded, and the file is written once there is room.
  if (!no_room(err)) return 1;
  wuva_print("no room for %s: tried again until it is written\n", File_JuxPidFileName);
  g_pid_file_pending.store(true);
  return 0;
}

bool wuva_config_pid_file_pending() { return g_pid_file_pending.load(); }

bool wuva_config_retry_pid_file() {
  if (!g_pid_file_pending.load()) return false;
  if (write_pid_file(true) != 0) return false;
  g_pid_file_pending.store(false);
  wuva_print("wrote %s\n", File_JuxPidFileName);
  return true;
}

void wuva_config_load() {
  {
    std::lock_guard lock(g_config.mutex);
    std::memset(g_config.key47, 0, sizeof g_config.key47);
    std::memset(g_config.key48, 0, sizeof g_config.key48);
  }
  std::FILE *file = std::fopen(File_ImageConfigFileName, "rb");
  if (file == nullptr) {
    wuva_print("fail in open image.conf file: %d\n", errno);
    return;
  }
  char line[kLineBuffer];
  std::string key, value;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (!split_line(line, key, value)) continue;
    // Whitespace goes first and the cut to the buffers after, so that blanks
    // inside a long value do not cost it its last characters.
    remove_whitespace(key);
    remove_whitespace(value);
    if (key.size() > kKeyBuffer - 1) key.resize(kKeyBuffer - 1);
    if (value.size() > kValueBuffer - 1) value.resize(kValueBuffer - 1);
    std::lock_guard lock(g_config.mutex);
    struct Slot {
      const char *name;
      char *field;
      std::size_t capacity;
    };
    const Slot slots[] = {
        {"7E", g_config.device_id, sizeof g_config.device_id},
        {"7F", g_config.device_key, sizeof g_config.device_key},
        {"41", g_config.store_type, sizeof g_config.store_type},
        {"42", g_config.store_days, sizeof g_config.store_days},
        {"43", g_config.sts_url, sizeof g_config.sts_url},
        {"44", g_config.tenant_id, sizeof g_config.tenant_id},
        {"45", g_config.channel_id, sizeof g_config.channel_id},
        {"46", g_config.callback_url, sizeof g_config.callback_url},
        {"47", g_config.key47, sizeof g_config.key47},
        {"48", g_config.key48, sizeof g_config.key48},
    };
    bool known = false;
    for (const Slot &slot : slots) {
      if (key == slot.name) {
        copy_cut(slot.field, slot.capacity, value.c_str());
        known = true;
        break;
      }
    }
    if (!known) {
      // A mistyped key may carry a secret (a "7f" holding the device key):
      // only the key is shown.
      wuva_print("unknown param name:%s, ignored\n", wuva_escape(key).c_str());
    } else if (key != "7F" && key != "48") {
      // The device key and the camera password never reach the log.
      wuva_print("param name:%s,value:%s\n", key.c_str(), wuva_escape(value).c_str());
    }
  }
  std::fclose(file);
}

void wuva_config_destroy() {
  g_config.stop.store(1);
  std::lock_guard lock(g_config.mutex);
  for (char *field : {g_config.key47, g_config.key48, g_config.device_id, g_config.device_key,
                      g_config.callback_url, g_config.sts_url, g_config.store_type, g_config.tenant_id,
                      g_config.channel_id, g_config.store_days}) {
    field[0] = '\0';
  }
}

void wuva_config_get_device_id(char *out, std::size_t size) {
  get_value(g_config.device_id, jux::settings::kDeviceIdNumber, out, size);
}
void wuva_config_get_device_key(char *out, std::size_t size) {
  get_value(g_config.device_key, jux::settings::kDeviceKey, out, size);
}
void wuva_config_get_store_type(char *out, std::size_t size) { get_value(g_config.store_type, "0", out, size); }
void wuva_config_get_store_days(char *out, std::size_t size) { get_value(g_config.store_days, "30", out, size); }
void wuva_config_get_sts_url(char *out, std::size_t size) {
  get_value(g_config.sts_url, default_sts_url().c_str(), out, size);
}
void wuva_config_get_tenant_id(char *out, std::size_t size) {
  get_value(g_config.tenant_id, jux::settings::kTenantId, out, size);
}
void wuva_config_get_channel_id(char *out, std::size_t size) {
  get_value(g_config.channel_id, jux::settings::kChannelId, out, size);
}
void wuva_config_get_callback_url(char *out, std::size_t size) {
  get_value(g_config.callback_url, default_callback_url().c_str(), out, size);
}
void wuva_config_get_key47(char *out, std::size_t size) { get_value(g_config.key47, "", out, size); }
void wuva_config_get_camera_password(char *out, std::size_t size) { get_value(g_config.key48, "", out, size); }

const char *wuva_config_get_image_root() { return g_config.image_root; }
const char *wuva_config_get_web_port() { return "18009"; }

int wuva_config_write_device_id(const char *id, const char *key) {
  const std::string device_id = one_line(id);
  const std::string device_key = one_line(key);
  std::string text = "7E=" + device_id + "\n\r" + "7F=" + device_key + "\n\r";
  {
    // The writer takes the values as they stand; the lock only keeps a
    // concurrent reload from tearing a value in the middle.
    std::lock_guard lock(g_config.mutex);
    const std::pair<const char *, const char *> lines[] = {
        {"46", g_config.callback_url}, {"43", g_config.sts_url},  {"41", g_config.store_type},
        {"44", g_config.tenant_id},    {"45", g_config.channel_id}, {"42", g_config.store_days},
        {"47", g_config.key47},        {"48", g_config.key48},
    };
    for (const auto &[name, value] : lines) {
      if (value[0] == '\0') continue;
      text += std::string(name) + "=" + one_line(value) + "\n\r";
    }
  }
  int err = replace_file(File_ImageConfigFileName, text);
  if (err != 0) {
    wuva_print("fail in write image.conf file: %d,%s\n", err, std::strerror(err));
    return 1;
  }

  std::string name;
  if (!find_device_id_file(name)) return 1;
  wuva_print("DeviceId file:%s\n\r", name.c_str());
  const std::string content = "[DeviceParameterDeviceId]\n\rucDeviceName=" + device_id + "\n\rucDeviceDesKey=" +
                              device_key + "\n\r";
  err = replace_file(name, content);
  if (err != 0) {
    wuva_print("fail in write %s file: %d,%s\n", name.c_str(), err, std::strerror(err));
    return 1;
  }
  // The new id is in force at once: the page's guard must not take the
  // device for a factory one until the reboot.
  std::lock_guard lock(g_config.mutex);
  store_cut(g_config.device_id, device_id.c_str());
  store_cut(g_config.device_key, device_key.c_str());
  return 0;
}

void wuva_config_remove_pid_file() {
  // Only our own pid is removed: a file another instance wrote since then
  // stays.
  int fd = ::open(File_JuxPidFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char text[32] = {};
  const std::size_t n = jux::io::ReadUpTo(fd, text, sizeof text - 1);
  ::close(fd);
  if (std::string_view(text, n) == std::to_string(::getpid())) ::unlink(File_JuxPidFileName);
}
