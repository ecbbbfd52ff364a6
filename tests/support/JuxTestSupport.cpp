/*
 * Fixtures and helpers that every test links: scratch directories that clean themselves up, a
 * tmpfs mount for full-disk cases, small file and log readers, polling, GBK conversion, and a
 * forked child that a replacement hook can kill mid-write. TempWorkDir changes the process-wide
 * working directory between its constructor and destructor, so only one should be alive at a time.
 * SmallFileSystem keeps its own mount state; Mount must come before Fill, Free and FreeBytes,
 * which all work on the mounted directory. CutAtReplacement arms a process-global counter that
 * RunInChild's child inherits across fork.
 */
#include "JuxTestSupport.h"

#include <fcntl.h>
#include <iconv.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "JuxFileIo.h"

namespace jux::test {

namespace {

std::filesystem::path MakeTempDir(const char *prefix) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed, and the
  // returned path is the filled-in name of a directory created with mode 0700.
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // No temporary directory: nothing can be tested.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

void RemoveTree(const std::filesystem::path &p) {
  std::error_code ec;
  // A test may have taken the owner's rights away to provoke a failure.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(p, ec);
}

}  // namespace

// path_ is initialised before old_ because of member order, and current_path() is read before the
// change, so old_ holds the caller's directory.
TempWorkDir::TempWorkDir() : path_(MakeTempDir("jux-test")), old_(std::filesystem::current_path()) {
  std::filesystem::current_path(path_);
}

TempWorkDir::~TempWorkDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the old directory is gone.
  std::filesystem::current_path(old_, ec);
  RemoveTree(path_);
}

TempDir::TempDir() : path_(MakeTempDir("jux-camera")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SmallFileSystem::SmallFileSystem(const std::filesystem::path &dir, unsigned long long bytes) { (void)Mount(dir, bytes); }

SmallFileSystem::~SmallFileSystem() { Unmount(); }

// Returns false with error() set at the first failing step; mounted_ stays false unless the tmpfs
// mount itself succeeded.
bool SmallFileSystem::Mount(const std::filesystem::path &dir, unsigned long long bytes) {
  Unmount();
  error_.clear();
  const char *own = std::getenv("JUX_PRIVATE_MOUNTS");
  if (own == nullptr || std::string(own) != "1") {
    // Private: the mount must not reach the namespace the tests share.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("mount namespace: ") + std::strerror(errno);
      return false;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = std::string("mkdir: ") + std::strerror(errno);
    return false;
  }
  // Checked before mounting: afterwards the working directory still refers to the directory hidden
  // under the mount, and the chdir below moves it onto the new file system. If that chdir fails,
  // mounted_ stays true but ok() is false.
  const bool inside = std::filesystem::current_path() == dir;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return false;
  }
  dir_ = dir;
  mounted_ = true;
  if (inside && ::chdir(dir.c_str()) != 0) error_ = std::string("chdir: ") + std::strerror(errno);
  return error_.empty();
}

void SmallFileSystem::Unmount() {
  // MNT_DETACH detaches the mount even while it is busy, for example as a working directory or
  // with open files.
  if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  mounted_ = false;
}

bool SmallFileSystem::Fill() {
  const std::string filler = (dir_ / "filler").string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(64 * 1024, 'f');
  bool wrote = false;
  // Smaller and smaller writes take the last pages as well.
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    ssize_t n;
    while ((n = ::write(fd, chunk.data(), size)) > 0) wrote = true;
  }
  ::close(fd);
  return wrote;
}

void SmallFileSystem::Free() { (void)::unlink((dir_ / "filler").c_str()); }

unsigned long long SmallFileSystem::FreeBytes() const {
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return 0;
  // f_bavail counts blocks free to unprivileged users, f_frsize is their size; 0 also stands for a
  // failed statvfs.
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path &p, const std::string &data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

void Touch(const std::filesystem::path &p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app).flush();
}

bool Exists(const std::filesystem::path &p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

mode_t FileMode(const std::filesystem::path &p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::filesystem::path> LogFiles(const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    // The list is sorted by name, which is the order AllLogs concatenates the files in.
    // directory_iterator throws if dir is missing.
    if (e.path().filename().string().rfind("WUV80XN.Log.", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string AllLogs(const std::filesystem::path &dir) {
  std::string all;
  for (const auto &f : LogFiles(dir)) all += ReadFile(f);
  return all;
}

void RemoveLogs(const std::filesystem::path &dir) {
  for (const auto &f : LogFiles(dir)) std::filesystem::remove(f);
}

size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search restarts one past each hit, so overlaps count: "aa" in "aaa" gives 2.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()> &condition, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check after the deadline, so a limit_ms of 0 or less still asks once.
  return condition();
}

std::string Gbk(const std::string &utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  std::string in = utf8;
  // A GBK character takes at most two bytes and a UTF-8 character at least one, so twice the input
  // length holds the result.
  std::string out(in.size() * 2 + 4, '\0');
  char *src = in.data();
  size_t src_left = in.size();
  char *dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
  out.resize(out.size() - dst_left);
  return out;
}

namespace {
std::atomic<int> g_cutAt{0};
std::atomic<int> g_replacements{0};
void CutHook(const char * /*path*/) {
  // With k = 2, the first replacement raises the count to 1 and goes on; the second reaches 2 and
  // the process exits with kCut.
  if (++g_replacements == g_cutAt.load()) _exit(kCut);
}
}  // namespace

void CutAtReplacement(int k) {
  g_replacements = 0;
  g_cutAt = k;
  jux::io::SetReplaceHook(k > 0 ? CutHook : nullptr);
}

int RunInChild(const std::function<int()> &body) {
  // Flushing first keeps buffered output from being written by both processes, and _exit in the
  // child skips the parent's atexit handlers and stdio buffers.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child, &status, 0);
  } while (got < 0 && errno == EINTR);
  // A child ended by a signal, or a failed wait, gives -1.
  if (got != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool MountKeeping(SmallFileSystem &card, const std::filesystem::path &dir, unsigned long long bytes,
                  const std::string &prefix) {
  // Files are read before mounting because the mount hides them. card.ok() does not cover the
  // copies written afterwards.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files.emplace_back(name, ReadFile(e.path()));
  }
  if (!card.Mount(dir, bytes)) return false;
  for (const auto &[name, text] : files) WriteFile(dir / name, text);
  return card.ok();
}

}  // namespace jux::test
