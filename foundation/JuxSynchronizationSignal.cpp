#include "JuxSynchronizationSignal.h"

#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxSettings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <algorithm>
#include <atomic>

const char File_ImageConfigFileName[] = "./image.conf";
const char File_UpgradeConfigFileName[] = "./upgrade.conf";
const char File_JuxPidFileName[] = "./jux.pid";

namespace {

// A value stays on its own line: it ends at its first CR or LF.
std::string_view one_line(std::string_view value) { return value.substr(0, value.find_first_of("\r\n")); }

void append_line(std::string &text, const char *key, std::string_view value) {
  text += key;
  text += one_line(value);
  text += '\n';
}

// Writes the file whole: into a side file of its own (a unique name,
// created exclusively and never through a link, mode 0600 as the image
// configuration holds the device key), synced, then renamed over the name,
// so the image service never reads half a file even when a second write
// comes while it reads, and a planted "image.conf.tmp" link cannot redirect
// the write.
bool write_whole(const char *name, const std::string &text) {
  return jux::io::ReplaceFile(name, text.data(), text.size(), 0600) == 0;
}

// The key of an "image.conf" line as the image service reads it: leading
// "=" skipped, up to the next "=", every white-space character removed.
std::string image_conf_key(std::string_view line) {
  const std::size_t start = line.find_first_not_of('=');
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  std::string key(line.substr(0, line.find('=')));
  std::erase_if(key, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; });
  return key;
}

// The lines of keys 47 and 48 of the existing "image.conf", which the lane
// controller does not hold (48 is the camera password): the last line of
// each, as the image service takes the last one. false when the file exists
// but cannot be read: rewriting it then would lose them.
bool carried_lines(const char *name, std::string &lines) {
  lines.clear();
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string text(64 * 1024, '\0');
  text.resize(jux::io::ReadUpTo(fd, text.data(), text.size()));
  ::close(fd);
  std::string_view rest(text);
  std::string last47, last48;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The image service ends its lines with "\n\r": the "\r" then opens the
    // next line and belongs to the previous line's end, not to this value.
    line.remove_prefix(std::min(line.find_first_not_of('\r'), line.size()));
    const std::string key = image_conf_key(line);
    if (key == "47" || key == "48") {
      (key == "47" ? last47 : last48) = std::string(line.substr(0, line.find_first_of("\r\n")));
    }
  }
  for (const std::string *line : {&last47, &last48}) {
    if (!line->empty()) lines += *line + "\n";
  }
  return true;
}

// Whether pid is the image service: its /proc/<pid>/comm is the image
// service's name (which the kernel cuts to 15 bytes).
bool is_image_service(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char comm[64] = {};
  const std::size_t n = jux::io::ReadUpTo(fd, comm, sizeof comm - 1);
  ::close(fd);
  std::string_view name(comm, n);
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  const std::string_view wanted = std::string_view(jux::settings::kImageServiceName).substr(0, 15);
  return name == wanted;
}

// Reads the image service's pid from the first line of "./jux.pid".
// Returns false when the file cannot be opened; pid is 0 when the line holds
// no usable decimal number.
bool read_pid(pid_t &pid) {
  pid = 0;
  std::FILE *file = std::fopen(File_JuxPidFileName, "rb");
  if (file == nullptr) return false;
  char line[256];
  const bool got = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!got) return true;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(line, &end, 10);
  if (end == line || errno == ERANGE || value <= 1 || value > INT_MAX) return true;
  if (static_cast<pid_t>(value) == ::getpid()) return true;
  pid = static_cast<pid_t>(value);
  return true;
}

uint8_t write_and_signal(const char *function, const char *name, const std::string &text, int signo) {
  std::string carried;
  if (signo == SIGUSR1 && !carried_lines(name, carried)) {
    Debug_PrintInformation(2, "  %s: Open File %s Failure !\n", function, name);
    return 255;
  }
  if (!write_whole(name, text + carried)) {
    Debug_PrintInformation(2, "  %s: Open File %s Failure !\n", function, name);
    return 255;
  }
  pid_t pid = 0;
  if (!read_pid(pid)) {
    Debug_PrintInformation(2, "  %s: Open File %s Failure !\n", function, File_JuxPidFileName);
    return 254;
  }
  if (pid > 1 && !is_image_service(pid)) {
    // A stale file (the image service crashed, the pid was reused): the
    // signal would reach, and most likely kill, an unrelated process.
    Debug_PrintInformation(2, "  %s: Process %d in %s is not %s, no signal\n", function, static_cast<int>(pid),
                           File_JuxPidFileName, jux::settings::kImageServiceName);
    return 0;
  }
  if (pid > 1) {
    union sigval value {};
    value.sival_int = signo;  // the value equals the signal's Linux number
    // Not delivered (no such process, stale file): the image service picks
    // the file up at its next start; nothing to retry here.
    ::sigqueue(pid, signo, value);
  }
  return 0;
}

}  // namespace

uint8_t SynchronizationSignal_ChangeParameterWith(const SynchronizationImageParameters &v) {
  std::string text;
  append_line(text, "7E=", v.ucDeviceNameCopy);
  append_line(text, "7F=", v.ucDeviceDesKeyCopy);
  append_line(text, "41=", v.ParaCamera_PictureStoreType);
  append_line(text, "42=", v.ParaCamera_PictureStoreDays);
  append_line(text, "43=", v.ParaCamera_PictureCloudHttp);
  append_line(text, "44=", v.ParaCamera_TenantID);
  append_line(text, "45=", v.ParaCamera_VehicleChannelID);
  append_line(text, "46=", v.ParaCamera_JuxCallBackAddress);
  return write_and_signal("SynchronizationSignal_ChangeParameter", File_ImageConfigFileName, text, SIGUSR1);
}

uint8_t SynchronizationSignal_UpgradeWith(const SynchronizationUpgradeOrder &order) {
  std::string text;
  append_line(text, "app=", order.ucUpgradeApp);
  append_line(text, "md5=", order.ucUpgradeMd5);
  append_line(text, "url=", order.ucUpgradeUrl);
  append_line(text, "size=", order.ucUpgradeSize);
  return write_and_signal("SynchronizationSignal_Upgrade", File_UpgradeConfigFileName, text, SIGUSR2);
}

namespace {

// The blocks through their pointers once the global initialisation has set
// them; the blocks themselves before that (the same storage).
const tDeviceParameterRunningInfoType &running_block() {
  return pDeviceParameterRunningInfo != nullptr ? *pDeviceParameterRunningInfo : tDeviceParameterRunningInfo;
}
const tDeviceParameterDynamicInfoType &dynamic_block() {
  return pDeviceParameterDynamicInfo != nullptr ? *pDeviceParameterDynamicInfo : tDeviceParameterDynamicInfo;
}

}  // namespace

uint8_t SynchronizationSignal_ChangeParameter() {
  const tDeviceParameterRunningInfoType &run = running_block();
  const tDeviceParameterDynamicInfoType &dyn = dynamic_block();
  return SynchronizationSignal_ChangeParameterWith({
      SynchronizationSignal_Field(run.ucDeviceNameCopy),
      SynchronizationSignal_Field(run.ucDeviceDesKeyCopy),
      SynchronizationSignal_Field(dyn.ParaCamera_PictureStoreType),
      SynchronizationSignal_Field(dyn.ParaCamera_PictureStoreDays),
      SynchronizationSignal_Field(dyn.ParaCamera_PictureCloudHttp),
      SynchronizationSignal_Field(dyn.ParaCamera_TenantID),
      SynchronizationSignal_Field(dyn.ParaCamera_VehicleChannelID),
      SynchronizationSignal_Field(dyn.ParaCamera_JuxCallBackAddress),
  });
}

uint8_t SynchronizationSignal_Upgrade() {
  const tDeviceParameterRunningInfoType &run = running_block();
  return SynchronizationSignal_UpgradeWith({
      SynchronizationSignal_Field(run.ucUpgradeApp),
      SynchronizationSignal_Field(run.ucUpgradeMd5),
      SynchronizationSignal_Field(run.ucUpgradeUrl),
      SynchronizationSignal_Field(run.ucUpgradeSize),
  });
}
