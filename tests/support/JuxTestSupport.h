// What the tests of every folder share: a fresh temporary (working)
// directory, file helpers, a polling wait and GBK text. Built once as the
// library jux_test_support; the folders' own helpers build on it.
//
// GBK-compiled test files cannot include <chrono> or <thread> (nor headers
// that pull them in) with GCC 12, so this header stays free of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jux::test {

// A fresh temporary directory that becomes the working directory for the
// lifetime of the object (the lane controller and the image service keep
// their files in the working directory); the old one is restored and the
// directory removed with everything in it.
class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  TempWorkDir(const TempWorkDir &) = delete;
  TempWorkDir &operator=(const TempWorkDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

// A fresh temporary directory that leaves the working directory alone,
// removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A small file system (tmpfs of the given size) mounted on a directory
// (made when missing), to see what a full card does. The mount reaches
// nothing outside the test: where the launcher gave the test program a
// mount namespace of its own (JUX_PRIVATE_MOUNTS=1), it is mounted there,
// seen by every thread and child of the program; elsewhere the calling
// thread takes a namespace of its own, which only the threads and programs
// it starts afterwards see (start the threads that use the directory after
// mounting). Mounting needs CAP_SYS_ADMIN: ok() tells (tests skip without
// it).
// When the directory is the working directory, the working directory moves
// onto the new file system. Unmounted when it goes (declare it after the
// directory's owner, so that it goes first).
class SmallFileSystem {
 public:
  // Not mounted yet: Mount() does it (a fixture's member, mounted by the
  // tests that need it).
  SmallFileSystem() = default;
  // Mounted at once.
  SmallFileSystem(const std::filesystem::path &dir, unsigned long long bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;
  // Mounts (after unmounting an earlier mount of its own); ok() afterwards.
  bool Mount(const std::filesystem::path &dir, unsigned long long bytes);
  // Unmounts at once (also done when it goes).
  void Unmount();
  bool ok() const { return mounted_ && error_.empty(); }
  const std::string &error() const { return error_; }
  // Fills what is left with a file of its own until not one byte more fits;
  // false when not one byte was written.
  bool Fill();
  // Gives back what Fill took.
  void Free();
  // Bytes an unprivileged writer could still write.
  unsigned long long FreeBytes() const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  bool mounted_ = false;
};

// Mounts the card over dir and copies onto it the files of dir whose names
// begin with prefix (the mount hides the ones beneath): those files on a
// card of their own. Returns card.ok().
bool MountKeeping(SmallFileSystem &card, const std::filesystem::path &dir, unsigned long long bytes,
                  const std::string &prefix);

// The whole file as bytes ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path &p);
// Replaces the file with the bytes.
void WriteFile(const std::filesystem::path &p, const std::string &data);
// Creates the file (and its directories) when missing, else leaves it as is.
void Touch(const std::filesystem::path &p);
// True when the path exists, a dangling symbolic link included.
bool Exists(const std::filesystem::path &p);
// Permission bits of the file (0 when it does not exist).
mode_t FileMode(const std::filesystem::path &p);

// The lane controller's daily log files in a directory, oldest first.
std::vector<std::filesystem::path> LogFiles(const std::filesystem::path &dir);
// Everything the log wrote into the daily files of a directory, oldest file
// first.
std::string AllLogs(const std::filesystem::path &dir);
// Deletes the daily log files, so that a test sees only what follows.
void RemoveLogs(const std::filesystem::path &dir);

size_t CountOf(const std::string &text, const std::string &what);

// Polls the condition every 5 ms until it holds or limit_ms have passed;
// false when it never held (it is asked once more at the limit).
bool WaitUntil(const std::function<bool()> &condition, int limit_ms);

// A power cut in the middle of a change, replayed: body runs in a child
// process, which ends at once (_exit, nothing flushed or closed) when the
// cut comes. CutAtReplacement(k) cuts just before the k-th whole-file
// replacement (jux::io::ReplaceFile) of the child, 1 the first one. The
// result is the child's exit status: kCut when it was cut, else what body
// returned (-1 when it ended otherwise).
inline constexpr int kCut = 77;
int RunInChild(const std::function<int()> &body);
void CutAtReplacement(int k);

// UTF-8 text converted to GBK bytes (glibc iconv); throws when the text has
// no GBK form.
std::string Gbk(const std::string &utf8);

}  // namespace jux::test
