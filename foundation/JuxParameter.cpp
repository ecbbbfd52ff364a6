/*
 * Loads the lane controller's device-id and static parameter blocks from INI files at start-up,
 * and writes those files with defaults. Parameter_ReadDeviceParameter first moves an older raw
 * device-id file into the INI file, then reads the device-id, static and dynamic files in turn.
 * The device-id and static readers create their file with defaults only when it is absent
 * (ENOENT), and they set the block's pointer global before filling it. Every writer of the
 * device-id file first narrows its mode to 0600. Default files are built in a BfIniBatch and
 * committed in one write.
 */
#include "JuxParameter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfIniFile.h"
#include "BfPublic.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameterInternal.h"
#include "JuxSettings.h"

tDeviceParameterDeviceIdInfoType tDeviceParameterDeviceIdInfo;
// Each pointer stays null until Parameter_ReadDeviceParameter has filled its block.
tDeviceParameterDeviceIdInfoType *pDeviceParameterDeviceIdInfo = nullptr;
tDeviceParameterStaticInfoType tDeviceParameterStaticInfo;
tDeviceParameterStaticInfoType *pDeviceParameterStaticInfo = nullptr;
tDeviceParameterRunningInfoType tDeviceParameterRunningInfo;
tDeviceParameterRunningInfoType *pDeviceParameterRunningInfo = nullptr;

// Sized 32 so the build suffix below can follow the model text after the global initialisation.
char DeviceHardwareSoftwareVersonNumber[32] = "WUV80XN";
const char DeviceHardwareSoftwareVersonNumberSuffix[] = "_2022080101";

const char Parameter_DeviceParameterDeviceIdFileName[] = "./WUV80XN.Parameter.DeviceId";
const char Parameter_DeviceParameterStaticFileName[] = "./WUV80XN.Parameter.Static";
const char Parameter_DeviceParameterDynamicFileName[] = "./WUV80XN.Parameter.Dynamic";
const char Parameter_DeviceParameterQrCodeFileName[] = "./WUV80XN.Parameter.QRCode";
const char Parameter_DeviceParameterDeviceIdFileNameOld[] = "./WUV80XN.Para.DeviceId";

namespace {

constexpr char kDeviceIdSection[] = "DeviceParameterDeviceId";
constexpr char kStaticSection[] = "DeviceParameterStatic";


// Keeps the device-id file owner-only even when another writer (or an older
// installation) left it readable by others.
void RestrictDeviceIdFile(const char *caller) {
  // A missing file is not an error here, because the writers create it with mode 0600 themselves.
  // Any other chmod failure is logged at level 2, and the caller carries on.
  if (chmod(Parameter_DeviceParameterDeviceIdFileName, 0600) != 0 && errno != ENOENT) {
    Debug_PrintInformation(2, "  %s: chmod %s errno=%d\n", caller, Parameter_DeviceParameterDeviceIdFileName, errno);
  }
}

int ReadStaticInt(const char *key, int def) {
  return BF_IniReadProfileInt(kStaticSection, key, def, Parameter_DeviceParameterStaticFileName);
}

void ReadStaticText(const char *key, char *field, size_t size, const char *def) {
  BF_IniReadProfileString(kStaticSection, key, field, size, def, Parameter_DeviceParameterStaticFileName);
}

// The older raw image of the device-id block: device number in bytes 0-31,
// key in bytes 32-63. Each field is taken up to its first NUL and at most 31
// bytes, so an unterminated number cannot run into the key. The old file is
// deleted only once its content is safely in the INI file.
void MigrateOldDeviceIdFile() {
  int fd = open(Parameter_DeviceParameterDeviceIdFileNameOld, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // If the file is shorter than 64 bytes, the rest of raw stays zero, so a missing key field
  // migrates as an empty string.
  unsigned char raw[64] = {};
  (void)jux::io::ReadUpTo(fd, raw, sizeof raw);
  close(fd);
  tDeviceParameterDeviceIdInfoType &block = tDeviceParameterDeviceIdInfo;
  // Clearing first guarantees a terminator, since at most 31 bytes are copied into each 32-byte
  // field. Example: a 32-byte number with no NUL copies 31 bytes, and byte 31 stays 0.
  memset(&block, 0, sizeof block);
  memcpy(block.ucDeviceName, raw, strnlen(reinterpret_cast<const char *>(raw), 31));
  memcpy(block.ucDeviceDesKey, raw + 32, strnlen(reinterpret_cast<const char *>(raw + 32), 31));
  // Both writes go through Parameter_WriteDeviceIdKey, so the new file gets mode 0600. If either
  // write fails, the old file stays and the migration runs again at the next start.
  if (Parameter_WriteDeviceIdKey("ucDeviceName", block.ucDeviceName) == 1 &&
      Parameter_WriteDeviceIdKey("ucDeviceDesKey", block.ucDeviceDesKey) == 1) {
    unlink(Parameter_DeviceParameterDeviceIdFileNameOld);
  } else {
    Debug_PrintInformation(2, "  Parameter_ReadDeviceParameter: Migrate %s Failure !\n",
                           Parameter_DeviceParameterDeviceIdFileNameOld);
  }
}

void ReadDeviceIdFile() {
  if (jux::parameter::FileIsMissing(Parameter_DeviceParameterDeviceIdFileName)) Parameter_SetDeviceIdParameter();
  RestrictDeviceIdFile("Parameter_ReadDeviceParameter");
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  // A key absent from the file reads as Device_IdNumber or Device_Key, the same values the
  // defaults writer stores. Each field is read into at most 32 bytes.
  BF_IniReadProfileString(kDeviceIdSection, "ucDeviceName", pDeviceParameterDeviceIdInfo->ucDeviceName, 32,
                          Device_IdNumber, Parameter_DeviceParameterDeviceIdFileName);
  BF_IniReadProfileString(kDeviceIdSection, "ucDeviceDesKey", pDeviceParameterDeviceIdInfo->ucDeviceDesKey, 32,
                          Device_Key, Parameter_DeviceParameterDeviceIdFileName);
}

void ReadStaticFile() {
  if (jux::parameter::FileIsMissing(Parameter_DeviceParameterStaticFileName)) Parameter_SetDeviceStaticParameter();
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  // The stored work type is not loaded: the program always runs with 0.
  s.ParaCamera_ProgramWorkType = 0;
  // Address texts are read into at most 16 bytes of their 32-byte fields; only the cloud server
  // address and name below allow 32.
  ReadStaticText("ParaEthernet_DeviceAuxIP", s.ParaEthernet_DeviceAuxIP, 16, "192.168.1.99");
  ReadStaticText("ParaEthernet_DeviceIP", s.ParaEthernet_DeviceIP, 16, "192.168.1.221");
  ReadStaticText("ParaEthernet_DeviceNetMask", s.ParaEthernet_DeviceNetMask, 16, "255.255.255.0");
  ReadStaticText("ParaEthernet_DeviceGateway", s.ParaEthernet_DeviceGateway, 16, "192.168.1.1");
  ReadStaticText("ParaEthernet_DeviceGateAux", s.ParaEthernet_DeviceGateAux, 16, "192.168.1.1");
  s.ParaEthernet_DeviceGateFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_DeviceGateFlag", 0));
  // DeviceGatewayUsedFlag and ParaEthernet_DeviceRestartCameraFlag are not in the file, so every
  // load resets them to 0. The gateway switch time starts from the current tick count.
  s.DeviceGatewayUsedFlag = 0;
  s.DeviceGatewaySwitchTime = ulSystemTimerCount.load();
  s.ParaEthernet_DeviceRestartCameraFlag = 0;
  char restartSet[32];
  ReadStaticText("ParaEthernet_DeviceRestartCameraSet", restartSet, sizeof restartSet, "0xFFFFFFFF");
  // The text is parsed as hexadecimal, so the default "0xFFFFFFFF" yields a value with all 32 bits
  // set.
  s.ParaEthernet_DeviceRestartCameraSet = BF_ChangeHexStringToInt(restartSet);
  Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: ParaEthernet_DeviceRestartCameraSet=0x%08x\n",
                         s.ParaEthernet_DeviceRestartCameraSet);
  s.ParaEthernet_DnsUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_DnsUseFlag", 1));
  s.ParaEthernet_DnsPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_DnsPort", 53));
  ReadStaticText("ParaEthernet_DnsServerIP", s.ParaEthernet_DnsServerIP, 16, "192.168.1.1");
  ReadStaticText("ParaEthernet_DnsServerAux", s.ParaEthernet_DnsServerAux, 16, jux::settings::kDnsServerAux);
  s.ParaEthernet_CloudServerUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_CloudServerUseFlag", 1));
  s.ParaEthernet_CloudServerPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_CloudServerPort", jux::settings::kCloudServerPort));
  ReadStaticText("ParaEthernet_CloudServerIP", s.ParaEthernet_CloudServerIP, 32, jux::settings::kCloudServerIP);
  ReadStaticText("ParaEthernet_CloudServerName", s.ParaEthernet_CloudServerName, 32,
                 jux::settings::kCloudServerName);
  s.ParaEthernet_FrontServerUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_FrontServerUseFlag", 1));
  s.ParaEthernet_FrontServerPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_FrontServerPort", jux::settings::kFrontServerPort));
  ReadStaticText("ParaEthernet_FrontServerIP", s.ParaEthernet_FrontServerIP, 16, "192.168.1.220");
  s.ParaShangHai_IndustryCode = static_cast<uint8_t>(ReadStaticInt("ParaShangHai_IndustryCode", 1));
  s.ParaShangHai_UserCode = static_cast<uint16_t>(ReadStaticInt("ParaShangHai_UserCode", 1));
  s.ParaShangHai_DeviceID = static_cast<uint8_t>(ReadStaticInt("ParaShangHai_DeviceID", 1));
  ReadStaticText("ParaShangHai_ServiceCode", reinterpret_cast<char *>(s.ParaShangHai_ServiceCode), 16,
                 "000000000001");
  // Held as 12 digit values; a shorter text leaves 0xD0 where digits are missing.
  for (int i = 0; i < 12; ++i) s.ParaShangHai_ServiceCode[i] = static_cast<uint8_t>(s.ParaShangHai_ServiceCode[i] - 0x30);
  s.ParaSingleGate_Flag = static_cast<uint8_t>(ReadStaticInt("ParaSingleGate_Flag", 0));
  s.ParaSingleGate_TimeRange = static_cast<uint16_t>(ReadStaticInt("ParaSingleGate_TimeRange", 120));
  s.ParaSingleGate_LocalUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaSingleGate_LocalUdpPort", 19000));
  s.ParaSingleGate_RemoteUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaSingleGate_RemoteUdpPort", 19000));
  // Clears the whole 32-byte field, so the bytes past the at most 16 that the read fills stay
  // zero.
  memset(s.ParaSingleGate_RemoteIpAddress, 0, 16);
  ReadStaticText("ParaSingleGate_RemoteIpAddress", s.ParaSingleGate_RemoteIpAddress, 16, "192.168.1.125");
  s.ParaMeetVehicle_LocalUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaMeetVehicle_LocalUdpPort", 19100));
  s.ParaMeetVehicle_RemoteUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaMeetVehicle_RemoteUdpPort", 19100));
}

}  // namespace

// Narrowing the mode first also covers a file that was left readable by others, before the new
// value goes in. The return value is the INI writer's result, 1 when written; 0600 is the mode a
// new file gets.
int Parameter_WriteDeviceIdKey(const char *key, const char *value) {
  RestrictDeviceIdFile("Parameter_WriteDeviceIdKey");
  return BF_IniWriteProfileString(kDeviceIdSection, key, value, Parameter_DeviceParameterDeviceIdFileName, 0600);
}

int Parameter_WriteDeviceIdKeys(const BfIniBatch &batch) {
  RestrictDeviceIdFile("Parameter_WriteDeviceIdKeys");
  return batch.Commit(Parameter_DeviceParameterDeviceIdFileName, 0600);
}

void Parameter_SetDeviceIdParameter() {
  // Runs before the commit, so an existing file that others could read is narrowed before the
  // default key is written into it.
  RestrictDeviceIdFile("Parameter_SetDeviceIdParameter");
  BfIniBatch batch;
  batch.Set(kDeviceIdSection, "ucDeviceName", Device_IdNumber);
  batch.Set(kDeviceIdSection, "ucDeviceDesKey", Device_Key);
  // On failure only a level-1 log follows. The caller carries on, and the reads fall back to the
  // built-in number and key.
  if (batch.Commit(Parameter_DeviceParameterDeviceIdFileName, 0600) != 1) {
    Debug_PrintInformation(1, "  Parameter_SetDeviceIdParameter: Write File %s Failure !\n",
                           Parameter_DeviceParameterDeviceIdFileName);
    return;
  }
  Debug_PrintInformation(4, "  Parameter_SetDeviceIdParameter: OK !\n");
}

void Parameter_SetDeviceStaticParameter() {
  // Built in memory in the order of the key-by-key writes and written once:
  // a full card leaves no half-written file behind (whose missing keys would
  // read as the reader's defaults, the front link switched on).
  BfIniBatch batch;
  auto text = [&batch](const char *key, const char *value) { batch.Set(kStaticSection, key, value); };
  // Formats with %d into 16 bytes, which is enough for any int; -2147483648, for example, takes 11
  // characters plus the terminator.
  auto number = [&text](const char *key, int value) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    text(key, digits);
  };
  char restartSet[16];
  // Gives "0xffffffff", which the reader's hex parse turns back into all 32 bits set.
  snprintf(restartSet, sizeof restartSet, "0x%08x", 0xFFFFFFFFu);
  text("ParaEthernet_DeviceRestartCameraSet", restartSet);
  number("ParaCamera_ProgramWorkType", 0);
  // ParaEthernet_DeviceAuxIP is not written, so the reader falls back to its built-in default for
  // that key.
  text("ParaEthernet_DeviceIP", "192.168.1.221");
  text("ParaEthernet_DeviceNetMask", "255.255.255.0");
  text("ParaEthernet_DeviceGateway", "192.168.1.1");
  text("ParaEthernet_DeviceGateAux", "192.168.1.1");
  number("ParaEthernet_DeviceGateFlag", 0);
  number("ParaEthernet_DnsUseFlag", 1);
  number("ParaEthernet_DnsPort", 53);
  text("ParaEthernet_DnsServerIP", "192.168.1.1");
  text("ParaEthernet_DnsServerAux", jux::settings::kDnsServerAux);
  number("ParaEthernet_CloudServerUseFlag", 1);
  number("ParaEthernet_CloudServerPort", jux::settings::kCloudServerPort);
  text("ParaEthernet_CloudServerIP", jux::settings::kCloudServerIP);
  text("ParaEthernet_CloudServerName", jux::settings::kCloudServerName);
  number("ParaEthernet_FrontServerUseFlag", 0);
  number("ParaEthernet_FrontServerPort", jux::settings::kFrontServerPort);
  text("ParaEthernet_FrontServerIP", "192.168.1.220");
  number("ParaShangHai_IndustryCode", 1);
  number("ParaShangHai_UserCode", 1);
  number("ParaShangHai_DeviceID", 1);
  text("ParaShangHai_ServiceCode", "000000000001");
  number("ParaSingleGate_Flag", 0);
  number("ParaSingleGate_TimeRange", 120);
  number("ParaSingleGate_LocalUdpPort", 19000);
  number("ParaSingleGate_RemoteUdpPort", 19000);
  text("ParaSingleGate_RemoteIpAddress", "192.168.1.125");
  number("ParaMeetVehicle_LocalUdpPort", 19100);
  number("ParaMeetVehicle_RemoteUdpPort", 19100);
  // Committed without the 0600 mode that the device-id writers pass.
  if (batch.Commit(Parameter_DeviceParameterStaticFileName) != 1) {
    Debug_PrintInformation(1, "  Parameter_SetDeviceStaticParameter: Write File %s Failure !\n",
                           Parameter_DeviceParameterStaticFileName);
    return;
  }
  Debug_PrintInformation(4, "  Parameter_SetDeviceStaticParameter: OK !\n");
}

namespace jux::parameter {

bool FileIsMissing(const char *file) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  // errno is saved before the log call, which may change it. Only ENOENT counts as missing. For
  // any other failure, such as EACCES, the file is kept rather than overwritten with defaults, and
  // its block runs on the defaults.
  const int error = errno;
  if (error == ENOENT) {
    Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: Open File %s Failure !\n", file);
    return true;
  }
  Debug_PrintInformation(1, "  Parameter_ReadDeviceParameter: Open File %s Failure errno=%d, kept, running on defaults !\n",
                         file, error);
  return false;
}

}  // namespace jux::parameter

void Parameter_ReadDeviceParameter() {
  // Migration runs first, so the device-id read finds the values moved from the old raw file. If
  // migration created the INI file, ReadDeviceIdFile does not write defaults over it.
  MigrateOldDeviceIdFile();
  ReadDeviceIdFile();
  ReadStaticFile();
  jux::parameter::ReadDynamicFile();
  Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: Initialize OK !\n\n");
}
