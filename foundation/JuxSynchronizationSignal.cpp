#include "JuxSynchronizationSignal.h"

#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Writes the file whole: into a side file created 0600 (the image
// configuration holds the device key), flushed, then renamed over the name,
// so the image service never reads half a file even when a second write
// comes while it reads.
bool write_whole(const char *name, const std::string &text) {
  const std::string side = std::string(name) + ".tmp";
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && jux::io::WriteAll(fd, text.data(), text.size());
  while (ok && ::fsync(fd) != 0) {
    if (errno != EINTR) ok = false;
  }
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok && ::rename(side.c_str(), name) != 0) ok = false;
  if (!ok) ::unlink(side.c_str());
  return ok;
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
  if (!write_whole(name, text)) {
    Debug_PrintInformation(2, "  %s: Open File %s Failure !\n", function, name);
    return 255;
  }
  pid_t pid = 0;
  if (!read_pid(pid)) {
    Debug_PrintInformation(2, "  %s: Open File %s Failure !\n", function, File_JuxPidFileName);
    return 254;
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
