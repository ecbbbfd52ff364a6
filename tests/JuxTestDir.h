// A fresh temporary working directory for one test: the lane controller
// reads and writes its files relative to the working directory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace jux::test {

class TempWorkDir {
 public:
  TempWorkDir() {
    char templ[] = "/tmp/jux-test-XXXXXX";
    const char *made = mkdtemp(templ);
    if (made == nullptr) std::abort();  // no temporary directory: nothing can be tested
    path_ = made;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempWorkDir(const TempWorkDir &) = delete;
  TempWorkDir &operator=(const TempWorkDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

inline std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path &p, const std::string &data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The lane controller's daily log files in a directory, oldest first.
inline std::vector<std::filesystem::path> LogFiles(const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("WUV80XN.Log.", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Everything the log wrote into the daily files of a directory, oldest file
// first.
inline std::string AllLogs(const std::filesystem::path &dir) {
  std::string all;
  for (const auto &f : LogFiles(dir)) all += ReadFile(f);
  return all;
}

// Deletes the daily log files, so that a test sees only what follows.
inline void RemoveLogs(const std::filesystem::path &dir) {
  for (const auto &f : LogFiles(dir)) std::filesystem::remove(f);
}

inline size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace jux::test
