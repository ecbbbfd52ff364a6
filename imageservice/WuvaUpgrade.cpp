#include "WuvaUpgrade.h"

#include "JuxFileIo.h"
#include "JuxSettings.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaHttpGet.h"
#include "WuvaLog.h"
#include "WuvaPaths.h"
#include "WuvaReceiveImage.h"
#include "WuvaUploadFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// The order values, kept from one order to the next (a SIGUSR2 without
// "upgrade.conf" runs the previous order again). Only the order holding the
// upgrade lock touches them.
struct UpgradeOrder {
  char app[33] = {};
  char md5[33] = {};
  char url[190] = {};
  char size[16] = {};  // the download's length in bytes, decimal
};

UpgradeOrder g_order;
std::mutex g_upgrade_lock;
std::atomic<unsigned> g_stop{0};

// The running download: its digest and the bytes received so far.
struct Md5Free {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
std::unique_ptr<EVP_MD_CTX, Md5Free> g_md5;
unsigned long long g_received = 0;
// The running download's limit (the order's size, or the ceiling when the
// order names none) and the byte count the last progress report carried
// (its tenth of the limit follows from it).
unsigned long long g_limit = 0;
unsigned long long g_reported_bytes = 0;

// Order attempt threads; finished ones are joined when the next starts and
// all of them at teardown.
struct Attempt {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_attempts_mutex;
std::list<Attempt> g_attempts;

// The start report goes out on a thread of its own, so a slow cloud never
// holds the service's start. Order attempts wait until it has gone (or
// given up), so the cloud still hears "Started" before any order's report.
std::mutex g_started_mutex;
std::condition_variable g_started_cond;
bool g_started_done = true;

constexpr std::size_t kLineBuffer = 200;
constexpr std::size_t kKeyMax = 11;
constexpr char kCameraPackage[] = "WUV62BREG";
constexpr int kOpenFileError = -985;  // the object-storage library's open-file code
// A download whose order names no size still ends here: nothing the board
// runs comes near it, and a body without end must not fill the card.
constexpr unsigned long long kDownloadCeiling = 64ull << 20;
// Progress goes out at most once per this share of the download's size.
constexpr unsigned long long kProgressReports = 10;

void copy_cut(char *out, std::size_t size, std::string_view value) {
  const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// Key and value of a line: tokens separated by runs of "=", every
// whitespace character removed; false without a non-empty value.
bool split_line(const char *line, std::string &key, std::string &value) {
  std::string_view rest(line);
  auto next_token = [&rest]() -> std::string_view {
    const std::size_t start = rest.find_first_not_of('=');
    if (start == std::string_view::npos) {
      rest = {};
      return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find('=');
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
  };
  const std::string_view k = next_token();
  const std::string_view v = next_token();
  if (k.empty() || v.empty()) return false;
  auto strip = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') out += c;
    }
    return out;
  };
  key = strip(k);
  value = strip(v);
  if (key.size() > kKeyMax) key.resize(kKeyMax);
  return !key.empty() && !value.empty();
}

void read_order_file() {
  std::FILE *file = std::fopen("upgrade.conf", "rb");
  if (file == nullptr) {
    wuva_print("fail in open upgrade.conf file: %d\n", errno);
    return;
  }
  char line[kLineBuffer];
  std::string key, value;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (!split_line(line, key, value)) continue;
    wuva_print("upgrade param name:%s,value:%s\n", wuva_escape(key).c_str(), wuva_escape(value).c_str());
    if (key == "app") {
      copy_cut(g_order.app, sizeof g_order.app, value);
    } else if (key == "md5") {
      copy_cut(g_order.md5, sizeof g_order.md5, value);
    } else if (key == "url") {
      copy_cut(g_order.url, sizeof g_order.url, value);
    } else if (key == "size") {
      copy_cut(g_order.size, sizeof g_order.size, value);
    }
  }
  std::fclose(file);
}

bool flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The app names a file of the working directory, nothing else.
bool plain_file_name(const char *app) {
  return std::strcmp(app, ".") != 0 && std::strcmp(app, "..") != 0 && std::strchr(app, '/') == nullptr;
}

// The two programs of the working directory: an upgrade order replaces
// them (with its MD5 check and a backup), a transfer never does.
bool program_file(std::string_view name) {
  for (const char *program : {"WUV80XN", jux::settings::kImageServiceName}) {
    if (wuva_same_text_ignoring_case(name, program)) return true;
  }
  return false;
}

// Why a transfer may not move its download to target, or nullptr when it
// may. The target is a path inside the working directory's tree: relative,
// without "..", in a folder that (links resolved) lies inside that tree,
// and not a file of the system or a program of the working directory. A
// folder that does not exist is let through: the rename then fails.
const char *transfer_refusal(const char *target) {
  const std::string_view path(target);
  if (path.empty()) return "no target";
  if (path.front() == '/') return "an absolute path";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return "outside the working directory";
    start = end + 1;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".") return "not a file name";
  const std::string folder = slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash + 1));
  char real_folder[PATH_MAX];
  char real_work[PATH_MAX];
  if (::realpath(folder.c_str(), real_folder) == nullptr) return nullptr;
  if (::realpath(".", real_work) == nullptr) return "the working directory cannot be had";
  const std::string_view work(real_work);
  const std::string_view in(real_folder);
  if (in == work) {
    if (wuva_system_file(name)) return "a file of the system";
    if (program_file(name)) return "a program";
    return nullptr;
  }
  return wuva_path_within(in, work) ? nullptr : "outside the working directory";
}

bool is_link(const char *path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The order's size when it is a decimal number above 0, else 0.
unsigned long long order_size() {
  const std::string_view text(g_order.size);
  if (text.empty() || text.size() > 15) return 0;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// Time a download of at most limit bytes may take as a whole: a host that
// trickles a body (each byte in time for the stall rule) must still not
// hold the upgrade lock for ever. The floor rate is far below any link a
// lot uses. The base covers connection, and the progress reports that
// pace the download: each is a request of its own, made from inside the
// transfer, so its time counts against the download's.
long download_budget_ms(unsigned long long limit) {
  constexpr unsigned long long kBaseMs =
      30000 + static_cast<unsigned long long>(kWuvaHttpBudgetMs) * (kProgressReports + 1);
  constexpr unsigned long long kFloorBytesPerSecond = 16 * 1024;
  // The size is the cloud's word: a huge one must not wrap the limit.
  const unsigned long long ms = kBaseMs + limit * 1000 / kFloorBytesPerSecond;
  return static_cast<long>(std::min<unsigned long long>(ms, LONG_MAX));
}

void reboot() { wuva_receiveimage_reboot_camera(); }

std::atomic<void (*)()> g_swap_hook{nullptr};

// Makes a rename in the working directory durable: the camera reboots
// right after an upgrade.
void sync_directory() {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  flush_to_disk(fd);
  ::close(fd);
}

// Copies the program to a new file of its own (same mode), synced; for a
// file system without a second name for a file.
bool copy_program(const std::string &from, const std::string &to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  int out = -1;
  if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  }
  bool ok = out >= 0;
  char buffer[16384];
  off_t copied = 0;
  while (ok) {
    const std::size_t n = jux::io::ReadUpTo(in, buffer, sizeof buffer);
    if (n > 0 && !jux::io::WriteAll(out, buffer, n)) ok = false;
    copied += static_cast<off_t>(n);
    if (n < sizeof buffer) break;
  }
  // A read error ends the reading early: a short copy is no backup.
  if (ok) ok = copied == st.st_size && flush_to_disk(out);
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok && out >= 0) ::unlink(to.c_str());
  return ok;
}

// Keeps the program under its backup name as a second name of the same
// file (a copy where links cannot be made), so that the program's own name
// never stands empty: the download then replaces it in one rename. false
// when no backup could be made (errno says why).
bool keep_backup(const std::string &app, const std::string &backup) {
  const std::string fresh = backup + ".new";
  ::unlink(fresh.c_str());
  if (::link(app.c_str(), fresh.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOSPC || !copy_program(app, fresh)) {
      errno = err;
      return false;
    }
  }
  if (::rename(fresh.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    errno = err;
    return false;
  }
  return true;
}

// Whether name is a download an order left behind (cut off by a stop, a
// reboot or a power cut): "<app>.tmp" or the camera package's
// "WUV62BREG.bin", then "." and the six letters or digits of its unique
// suffix.
bool download_leftover(std::string_view name) {
  constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
  if (name.size() <= kSuffix || name[name.size() - kSuffix] != '.') return false;
  for (char c : name.substr(name.size() - kSuffix + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view prefix = name.substr(0, name.size() - kSuffix);
  const std::string package = std::string(kCameraPackage) + ".bin";
  return (prefix.size() > 4 && prefix.ends_with(".tmp")) || wuva_same_text_ignoring_case(prefix, package);
}

// Removes the downloads earlier orders left in the working directory: one
// may be as large as an order (64 MiB), and the directory also holds the
// index and the lane controller's logs.
void remove_download_leftovers() {
  DIR *dir = ::opendir(".");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(dir)) {
    if (!download_leftover(e->d_name)) continue;
    struct stat st {};
    if (::lstat(e->d_name, &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string &name : names) {
    if (::unlink(name.c_str()) == 0) wuva_print("removed leftover download %s\n", wuva_escape(name).c_str());
  }
}

// Bytes between two progress reports: a tenth of limit (rounded up).
unsigned long long progress_step(unsigned long long limit) {
  const unsigned long long step = (limit + kProgressReports - 1) / kProgressReports;
  return step != 0 ? step : 1;
}

void report_progress() {
  g_reported_bytes = g_received;
  wuva_upgrade_report_state(302, "Progress", g_received);
}

// The order's url comes from the cloud: one with a control byte would add
// lines of the cloud's choosing to the download request. Refused with 401
// "ParamError" (true) before anything is sent.
bool download_url_refused() {
  if (!wuva_has_control_bytes(g_order.url)) return false;
  wuva_print("download from %s refused: control bytes in the url\n", wuva_escape(g_order.url).c_str());
  wuva_upgrade_report_state(401, "ParamError", 0);
  return true;
}

// Upload: the file named in url goes to object storage. Only a file inside
// the working directory's or the picture root's tree that holds no key,
// parameter, record, pid or order is read: any other is refused before
// anything is read (and judged again when it is opened).
void upload_order() {
  std::string resolved;
  const char *why = wuva_upload_source_refusal(g_order.url, resolved);
  if (why == nullptr && wuva_has_control_bytes(g_order.md5)) why = "control bytes in the object name";
  if (why != nullptr) {
    wuva_print("upload of %s refused: %s\n", wuva_escape(g_order.url).c_str(), why);
    wuva_upgrade_report_state(401, "ParamError", 0);
    return;
  }
  wuva_upgrade_report_state(300, "BeginUpload", 0);
  switch (wuva_handleimage_upload_file(g_order.md5, g_order.url, sizeof g_order.url)) {
    case kUploadFileStored:
      wuva_upgrade_report_state(202, g_order.url, 100);
      break;
    case kUploadFileRefusedKeys:
      wuva_upgrade_report_state(412, "RetryAgain", 100);
      break;
    case kUploadFileUnreadable:
      wuva_upgrade_report_state(415, "ReadError", 100);
      break;
    case kUploadFileRefused:
      wuva_upgrade_report_state(401, "ParamError", 0);
      break;
    default:
      wuva_upgrade_report_state(410, "Failed", 0);
      break;
  }
}

// Transfer: the download goes to the path the order names in md5, inside
// the working directory's tree; the camera reboots. A target outside it, or
// one of the system's own files or programs, is refused before anything is
// downloaded, and judged again before the rename (the tree may have changed
// meanwhile).
void transfer_order(const std::string &prefix) {
  if (download_url_refused()) return;
  if (const char *why = transfer_refusal(g_order.md5)) {
    wuva_print("transfer to %s refused: %s\n", wuva_escape(g_order.md5).c_str(), why);
    wuva_upgrade_report_state(401, "ParamError", 0);
    return;
  }
  wuva_upgrade_report_state(300, "BeginDownload", 0);
  std::string download;
  if (wuva_upgrade_download(prefix.c_str(), false, download) != 0) return;
  wuva_upgrade_report_state(301, "DownloadFinished", 100);
  if (const char *why = transfer_refusal(g_order.md5)) {
    wuva_print("transfer to %s refused: %s\n", wuva_escape(g_order.md5).c_str(), why);
    ::unlink(download.c_str());
    wuva_upgrade_report_state(405, "RenameError", 100);
    return;
  }
  if (::rename(download.c_str(), g_order.md5) != 0) {
    wuva_print("rename %s to %s error: %d\n", download.c_str(), wuva_escape(g_order.md5).c_str(), errno);
    ::unlink(download.c_str());
    wuva_upgrade_report_state(405, "RenameError", 100);
    return;
  }
  wuva_upgrade_report_state(200, "Reboot", 100);
  reboot();
}

void upgrade_order(const std::string &prefix) {
  const std::string app = g_order.app;
  if (!(app.size() > 3 && std::strlen(g_order.md5) == 32 && std::strlen(g_order.url) > 10) ||
      !plain_file_name(app.c_str())) {
    wuva_upgrade_report_state(401, "ParamError", 0);
    return;
  }
  if (download_url_refused()) return;
  if (wuva_system_file(app)) {
    wuva_print("upgrade of %s refused: a file of the system\n", wuva_escape(app).c_str());
    wuva_upgrade_report_state(401, "ParamError", 0);
    return;
  }
  // A link planted in the program's place would be swapped for the
  // download and its target left as the "backup".
  if (is_link(app.c_str())) {
    wuva_print("upgrade of %s refused: a symbolic link\n", wuva_escape(app).c_str());
    wuva_upgrade_report_state(401, "ParamError", 0);
    return;
  }
  wuva_upgrade_report_state(300, "BeginDownload", 0);
  std::string download;
  if (wuva_upgrade_download(prefix.c_str(), true, download) != 0) return;
  wuva_upgrade_report_state(301, "DownloadFinished", 100);
  if (::strcasecmp(app.c_str(), kCameraPackage) != 0) {
    // The program keeps its name throughout: a kill or a power cut at any
    // point leaves a whole program under it (the old one, or the new one),
    // never only the backup and the download.
    const std::string backup = app + ".bak";
    if (!keep_backup(app, backup)) {
      wuva_print("rename %s to %s error: %d\n", app.c_str(), backup.c_str(), errno);
      ::unlink(download.c_str());
      wuva_upgrade_report_state(404, "RenameError", 100);
      return;
    }
    if (void (*hook)() = g_swap_hook.load(); hook != nullptr) hook();
    if (::rename(download.c_str(), app.c_str()) != 0) {
      wuva_print("rename %s to %s error: %d\n", download.c_str(), app.c_str(), errno);
      ::unlink(download.c_str());
      wuva_upgrade_report_state(405, "RenameError", 100);
      return;
    }
    sync_directory();
    wuva_upgrade_report_state(200, "Reboot", 100);
    reboot();
    return;
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    wuva_upgrade_report_state(411, "PathFailed", 100);
    return;
  }
  const std::string package = std::string(cwd) + "/" + download;
  wuva_print("camera upgrade file:%s\n", package.c_str());
  const int result = wuva_receiveimage_upgrade_camera(package.c_str());
  if (result != 0) {
    wuva_upgrade_report_state(410, "Failed", static_cast<unsigned long long>(static_cast<unsigned>(result)));
  } else {
    wuva_upgrade_report_state(200, "Reboot", 100);
  }
  ::unlink(package.c_str());
  reboot();
}

}  // namespace

void wuva_upgrade_report_base(const char *sts_url, char *out, std::size_t size) {
  const std::string_view url(sts_url);
  std::size_t start = 0;
  if (url.starts_with("http://")) {
    start = 7;
  } else if (url.starts_with("https://")) {
    start = 8;
  }
  copy_cut(out, size, url.substr(0, url.find('/', start)));
}

void wuva_upgrade_report_state(int code, const char *desc, unsigned long long percent) {
  // Memory of this call only: a refused second order reports while the
  // running one keeps its buffers.
  char sts_url[100];
  char base[100];
  char device_id[32];
  wuva_config_get_sts_url(sts_url, sizeof sts_url);
  wuva_upgrade_report_base(sts_url, base, sizeof base);
  wuva_config_get_device_id(device_id, sizeof device_id);
  const std::string url = std::string(base) + "/Zimdex/a/upgradeState?deviceid=" + device_id +
                          "&code=" + std::to_string(code) + "&desc=" + desc + "&percent=" + std::to_string(percent);
  // A few seconds at most: the cloud's answer is not looked at, so a host
  // that trickles it must not hold the order or the service's stop. (A stop
  // does not cut a report short: the cloud still hears how an order ended.)
  WuvaHttpOptions options;
  options.connect_timeout_s = 5;
  options.stall_timeout_s = 10;
  options.total_timeout_ms = kWuvaHttpBudgetMs;
  wuva_http_get(url, options);
}

std::size_t wuva_upgrade_on_body_chunk(int fd, const char *data, std::size_t length) {
  g_received += length;
  if (g_limit != 0 && g_received > g_limit) {
    wuva_print("download larger than %llu bytes, aborted\n", g_limit);
    return 0;
  }
  if (g_md5) EVP_DigestUpdate(g_md5.get(), data, length);
  // A piece that did not reach the disk whole ends the download: a file
  // with a hole must never be installed.
  if (!jux::io::WriteAll(fd, data, length)) {
    wuva_print("write download file error: %d\n", errno);
    return 0;
  }
  if (!flush_to_disk(fd)) {
    wuva_print("flush download file error: %d\n", errno);
    return 0;
  }
  // Progress: the bytes received so far (what the cloud reads), at most once
  // per tenth of the order's size (of the download's limit when the order
  // names none), so the download does not wait for a report after every
  // piece. The end is reported once the body is complete.
  const unsigned long long step = progress_step(g_limit);
  if (g_received / step > g_reported_bytes / step) report_progress();
  return length;
}

int wuva_upgrade_download(const char *prefix, bool check, std::string &path) {
  const std::string url = g_order.url;
  wuva_print("http request : %s\n", wuva_escape(url).c_str());
  // Only one download runs at a time (under the upgrade lock): whatever an
  // earlier one left is of no use and goes before this one takes room.
  remove_download_leftovers();
  // A name of its own, created new: nothing planted at a known name (a
  // link above all) is ever written through.
  std::string name = std::string(prefix) + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0 && ::fchmod(fd, 0751) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    fd = -1;
    errno = err;
  }
  if (fd < 0) {
    const int err = errno;
    wuva_print("apr_file_open failure, code:%d %s.\n", err, std::strerror(err));
    wuva_print("Open write file fail, filename:%s\n", wuva_escape(prefix).c_str());
    wuva_upgrade_report_state(406, "CreateFileError", 0);
    wuva_print("init response bo file error : %d\n", kOpenFileError);
    return 1;
  }
  wuva_print("download file:%s\n", wuva_escape(name).c_str());
  // Every failure below removes the partial file.
  auto fail = [&name](int code, const char *desc, unsigned long long percent) {
    ::unlink(name.c_str());
    g_md5.reset();
    wuva_upgrade_report_state(code, desc, percent);
    return 1;
  };
  g_md5.reset(EVP_MD_CTX_new());
  if (!g_md5 || EVP_DigestInit_ex(g_md5.get(), EVP_md5(), nullptr) != 1) {
    ::close(fd);
    return fail(407, "Md5InitError", 0);
  }
  g_received = 0;
  const unsigned long long expected = order_size();
  g_limit = expected != 0 ? expected : kDownloadCeiling;
  g_reported_bytes = 0;

  WuvaHttpOptions options;
  options.stop = &g_stop;
  options.total_timeout_ms = download_budget_ms(g_limit);
  options.on_body = [fd](const char *data, std::size_t length) {
    return wuva_upgrade_on_body_chunk(fd, data, length) == length;
  };
  const WuvaHttpResult result = wuva_http_get(url, options);
  ::close(fd);
  if (!result.sent) {
    wuva_print("download aose error : %s\n", wuva_escape(result.reason).c_str());
    return fail(408, "DownloadError", 0);
  }
  if (result.status < 200 || result.status > 299) {
    wuva_print("download http error : %ld\n", result.status);
    return fail(409, "DownloadError", 0);
  }
  if (g_reported_bytes != g_received) report_progress();  // the whole body is in
  if (!check) {
    g_md5.reset();
    path = name;
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(g_md5.get(), digest, &digest_length);
  g_md5.reset();
  char computed[33] = {};
  for (unsigned i = 0; i < digest_length && i < 16; ++i) std::snprintf(computed + 2 * i, 3, "%02X", digest[i]);
  wuva_print("Server md5 :%s, compute md5 : %s\n", wuva_escape(g_order.md5).c_str(), computed);
  if (::strcasecmp(g_order.md5, computed) == 0) {
    path = name;
    return 0;
  }
  return fail(403, "Md5Error", 100);
}

void wuva_upgrade_on_sigusr2() {
  read_order_file();
  const bool camera_package = ::strcasecmp(g_order.app, kCameraPackage) == 0;
  const std::string download = std::string(g_order.app) + (camera_package ? ".bin" : ".tmp");
  wuva_print("APP:%s\n", wuva_escape(g_order.app).c_str());
  wuva_print("URL:%s\n", wuva_escape(g_order.url).c_str());
  wuva_print("MD5:%s\n", wuva_escape(g_order.md5).c_str());
  wuva_print("filename:%s\n", wuva_escape(download).c_str());
  if (::strcasecmp(g_order.app, "GET") == 0) {
    upload_order();
  } else if (::strcasecmp(g_order.app, "PUT") == 0) {
    transfer_order(download);
  } else {
    upgrade_order(download);
  }
}

void wuva_upgrade_attempt() {
  if (g_stop.load() != 0) return;
  {
    // Bounded: the start report gives up within its time limit.
    std::unique_lock started(g_started_mutex);
    g_started_cond.wait(started, [] { return g_started_done; });
  }
  wuva_print("reload upgrade config\n");
  std::unique_lock lock(g_upgrade_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    wuva_print("upgrade in process\n");
    wuva_upgrade_report_state(400, "InProcess", 0);
    return;
  }
  wuva_upgrade_on_sigusr2();
}

namespace {

// Runs work on a thread of the module's own, joined once it has ended (when
// the next one starts) or at teardown.
void start_thread(std::function<void()> work) {
  std::lock_guard guard(g_attempts_mutex);
  for (auto it = g_attempts.begin(); it != g_attempts.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = g_attempts.erase(it);
    } else {
      ++it;
    }
  }
  if (g_stop.load() != 0) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  g_attempts.push_back({std::thread([done, work = std::move(work)] {
                          work();
                          done->store(true);
                        }),
                        done});
}

void report_started() {
  wuva_upgrade_report_state(201, "Started", 0);
  {
    std::lock_guard started(g_started_mutex);
    g_started_done = true;
  }
  g_started_cond.notify_all();
}

}  // namespace

void wuva_upgrade_start_attempt() { start_thread(wuva_upgrade_attempt); }

bool wuva_upgrade_download_leftover(std::string_view name) { return download_leftover(name); }

void wuva_upgrade_set_swap_hook(void (*hook)()) { g_swap_hook.store(hook); }

int wuva_upgrade_init() {
  g_stop.store(0);
  remove_download_leftovers();
  wuva_print("ok in upgrade root pool\n");
  wuva_print("ok in upgrade pool\n");
  wuva_print("ok in upgrade mutex\n");
  {
    std::lock_guard started(g_started_mutex);
    g_started_done = false;
  }
  try {
    start_thread(report_started);
  } catch (const std::system_error &) {
    // Without a thread the report goes out here, within its time limit.
    report_started();
  }
  return 0;
}

void wuva_upgrade_destroy() {
  g_stop.store(1);
  std::list<Attempt> attempts;
  {
    std::lock_guard guard(g_attempts_mutex);
    attempts.swap(g_attempts);
  }
  for (Attempt &attempt : attempts) attempt.thread.join();
}
