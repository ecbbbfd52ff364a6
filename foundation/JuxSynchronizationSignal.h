// Hand-off files and signals from the lane controller to the image service.
//
// The two programs share no socket: the lane controller writes a small text
// file into the shared working directory and queues a signal to the process
// whose id the image service left in "./jux.pid". SIGUSR1 (value 10) asks it
// to reload "./image.conf", SIGUSR2 (value 12) to carry out the order in
// "./upgrade.conf". Both run on the lane controller's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern const char File_ImageConfigFileName[];    // "./image.conf"
extern const char File_UpgradeConfigFileName[];  // "./upgrade.conf"
extern const char File_JuxPidFileName[];         // "./jux.pid"

// The eight values of "./image.conf", in the order of its lines (keys 7E, 7F,
// 41 to 46). Each is written up to its first CR or LF.
struct SynchronizationImageParameters {
  std::string_view ucDeviceNameCopy;               // "7E"
  std::string_view ucDeviceDesKeyCopy;             // "7F"
  std::string_view ParaCamera_PictureStoreType;    // "41"
  std::string_view ParaCamera_PictureStoreDays;    // "42"
  std::string_view ParaCamera_PictureCloudHttp;    // "43"
  std::string_view ParaCamera_TenantID;            // "44"
  std::string_view ParaCamera_VehicleChannelID;    // "45"
  std::string_view ParaCamera_JuxCallBackAddress;  // "46"
};

// The pending upgrade order, the four lines of "./upgrade.conf".
struct SynchronizationUpgradeOrder {
  std::string_view ucUpgradeApp;   // "app="
  std::string_view ucUpgradeMd5;   // "md5="
  std::string_view ucUpgradeUrl;   // "url="
  std::string_view ucUpgradeSize;  // "size="
};

// The text of a fixed-width field: up to its first NUL, never past its width
// (the server fills some of them to full width without a terminator).
template <std::size_t N>
std::string_view SynchronizationSignal_Field(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Write the file whole (a unique temporary file, fsync, rename; 0600) and
// signal the image service.
// Result: 0 written (and signalled when "./jux.pid" names the image
// service), 255 the file could not be opened or written, 254 "./jux.pid"
// could not be opened (the file stays written, no signal).
// Only a pid above 1 that is not this process is ever signalled: 0, -1 or 1
// would reach a whole process group, every process or init. And only when
// /proc/<pid>/comm is the image service's name (JuxSettings.h): a stale pid
// file may name an unrelated process; that is logged at level 2 and the
// result is still 0.
// "./image.conf" keeps the lines of keys 47 and 48 of the existing file
// (the lane controller does not hold them; 48 is the camera password): they
// follow the eight lines. An existing file that cannot be read is not
// rewritten (255).
uint8_t SynchronizationSignal_ChangeParameterWith(const SynchronizationImageParameters &values);
uint8_t SynchronizationSignal_UpgradeWith(const SynchronizationUpgradeOrder &order);

// The lane controller's entry points: the values come from the running block
// (device number and key copies, the pending upgrade order) and the dynamic
// block (the picture settings), each field cut at its width. Results as
// above.
uint8_t SynchronizationSignal_ChangeParameter();
uint8_t SynchronizationSignal_Upgrade();
