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
tDeviceParameterDeviceIdInfoType *pDeviceParameterDeviceIdInfo = nullptr;
tDeviceParameterStaticInfoType tDeviceParameterStaticInfo;
tDeviceParameterStaticInfoType *pDeviceParameterStaticInfo = nullptr;
tDeviceParameterRunningInfoType tDeviceParameterRunningInfo;
tDeviceParameterRunningInfoType *pDeviceParameterRunningInfo = nullptr;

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

bool CanOpenForReading(const char *file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Keeps the device-id file owner-only even when another writer (or an older
// installation) left it readable by others.
void RestrictDeviceIdFile(const char *caller) {
  if (chmod(Parameter_DeviceParameterDeviceIdFileName, 0600) != 0 && errno != ENOENT) {
    Debug_PrintInformation(2, "  %s: chmod %s errno=%d\n", caller, Parameter_DeviceParameterDeviceIdFileName, errno);
  }
}

int WriteStatic(const char *key, const char *value) {
  return BF_IniWriteProfileString(kStaticSection, key, value, Parameter_DeviceParameterStaticFileName);
}

int WriteStaticInt(const char *key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return WriteStatic(key, text);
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
  unsigned char raw[64] = {};
  (void)jux::io::ReadUpTo(fd, raw, sizeof raw);
  close(fd);
  tDeviceParameterDeviceIdInfoType &block = tDeviceParameterDeviceIdInfo;
  memset(&block, 0, sizeof block);
  memcpy(block.ucDeviceName, raw, strnlen(reinterpret_cast<const char *>(raw), 31));
  memcpy(block.ucDeviceDesKey, raw + 32, strnlen(reinterpret_cast<const char *>(raw + 32), 31));
  if (Parameter_WriteDeviceIdKey("ucDeviceName", block.ucDeviceName) == 1 &&
      Parameter_WriteDeviceIdKey("ucDeviceDesKey", block.ucDeviceDesKey) == 1) {
    unlink(Parameter_DeviceParameterDeviceIdFileNameOld);
  } else {
    Debug_PrintInformation(2, "  Parameter_ReadDeviceParameter: Migrate %s Failure !\n",
                           Parameter_DeviceParameterDeviceIdFileNameOld);
  }
}

void ReadDeviceIdFile() {
  if (!CanOpenForReading(Parameter_DeviceParameterDeviceIdFileName)) {
    Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: Open File %s Failure !\n",
                           Parameter_DeviceParameterDeviceIdFileName);
    Parameter_SetDeviceIdParameter();
  }
  RestrictDeviceIdFile("Parameter_ReadDeviceParameter");
  pDeviceParameterDeviceIdInfo = &tDeviceParameterDeviceIdInfo;
  BF_IniReadProfileString(kDeviceIdSection, "ucDeviceName", pDeviceParameterDeviceIdInfo->ucDeviceName, 32,
                          Device_IdNumber, Parameter_DeviceParameterDeviceIdFileName);
  BF_IniReadProfileString(kDeviceIdSection, "ucDeviceDesKey", pDeviceParameterDeviceIdInfo->ucDeviceDesKey, 32,
                          Device_Key, Parameter_DeviceParameterDeviceIdFileName);
}

void ReadStaticFile() {
  if (!CanOpenForReading(Parameter_DeviceParameterStaticFileName)) {
    Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: Open File %s Failure !\n",
                           Parameter_DeviceParameterStaticFileName);
    Parameter_SetDeviceStaticParameter();
  }
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  // The stored work type is not loaded: the program always runs with 0.
  s.ParaCamera_ProgramWorkType = 0;
  ReadStaticText("ParaEthernet_DeviceAuxIP", s.ParaEthernet_DeviceAuxIP, 16, "192.168.1.99");
  ReadStaticText("ParaEthernet_DeviceIP", s.ParaEthernet_DeviceIP, 16, "192.168.1.221");
  ReadStaticText("ParaEthernet_DeviceNetMask", s.ParaEthernet_DeviceNetMask, 16, "255.255.255.0");
  ReadStaticText("ParaEthernet_DeviceGateway", s.ParaEthernet_DeviceGateway, 16, "192.168.1.1");
  ReadStaticText("ParaEthernet_DeviceGateAux", s.ParaEthernet_DeviceGateAux, 16, "192.168.1.1");
  s.ParaEthernet_DeviceGateFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_DeviceGateFlag", 0));
  s.DeviceGatewayUsedFlag = 0;
  s.DeviceGatewaySwitchTime = ulSystemTimerCount.load();
  s.ParaEthernet_DeviceRestartCameraFlag = 0;
  char restartSet[32];
  ReadStaticText("ParaEthernet_DeviceRestartCameraSet", restartSet, sizeof restartSet, "0xFFFFFFFF");
  s.ParaEthernet_DeviceRestartCameraSet = BF_ChangeHexStringToInt(restartSet);
  Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: ParaEthernet_DeviceRestartCameraSet=0x%08x\n",
                         s.ParaEthernet_DeviceRestartCameraSet);
  s.ParaEthernet_DnsUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_DnsUseFlag", 1));
  s.ParaEthernet_DnsPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_DnsPort", 53));
  ReadStaticText("ParaEthernet_DnsServerIP", s.ParaEthernet_DnsServerIP, 16, "192.168.1.1");
  ReadStaticText("ParaEthernet_DnsServerAux", s.ParaEthernet_DnsServerAux, 16, jux::settings::kDnsServerAux);
  s.ParaEthernet_CloudServerUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_CloudServerUseFlag", 1));
  s.ParaEthernet_CloudServerPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_CloudServerPort", 10080));
  ReadStaticText("ParaEthernet_CloudServerIP", s.ParaEthernet_CloudServerIP, 32, jux::settings::kCloudServerIP);
  ReadStaticText("ParaEthernet_CloudServerName", s.ParaEthernet_CloudServerName, 32,
                 jux::settings::kCloudServerName);
  s.ParaEthernet_FrontServerUseFlag = static_cast<uint8_t>(ReadStaticInt("ParaEthernet_FrontServerUseFlag", 1));
  s.ParaEthernet_FrontServerPort = static_cast<uint16_t>(ReadStaticInt("ParaEthernet_FrontServerPort", 10080));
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
  memset(s.ParaSingleGate_RemoteIpAddress, 0, 16);
  ReadStaticText("ParaSingleGate_RemoteIpAddress", s.ParaSingleGate_RemoteIpAddress, 16, "192.168.1.125");
  s.ParaMeetVehicle_LocalUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaMeetVehicle_LocalUdpPort", 19100));
  s.ParaMeetVehicle_RemoteUdpPort = static_cast<uint16_t>(ReadStaticInt("ParaMeetVehicle_RemoteUdpPort", 19100));
}

}  // namespace

int Parameter_WriteDeviceIdKey(const char *key, const char *value) {
  RestrictDeviceIdFile("Parameter_WriteDeviceIdKey");
  return BF_IniWriteProfileString(kDeviceIdSection, key, value, Parameter_DeviceParameterDeviceIdFileName, 0600);
}

void Parameter_SetDeviceIdParameter() {
  Parameter_WriteDeviceIdKey("ucDeviceName", Device_IdNumber);
  Parameter_WriteDeviceIdKey("ucDeviceDesKey", Device_Key);
  Debug_PrintInformation(4, "  Parameter_SetDeviceIdParameter: OK !\n");
}

void Parameter_SetDeviceStaticParameter() {
  char restartSet[16];
  snprintf(restartSet, sizeof restartSet, "0x%08x", 0xFFFFFFFFu);
  WriteStatic("ParaEthernet_DeviceRestartCameraSet", restartSet);
  WriteStaticInt("ParaCamera_ProgramWorkType", 0);
  WriteStatic("ParaEthernet_DeviceIP", "192.168.1.221");
  WriteStatic("ParaEthernet_DeviceNetMask", "255.255.255.0");
  WriteStatic("ParaEthernet_DeviceGateway", "192.168.1.1");
  WriteStatic("ParaEthernet_DeviceGateAux", "192.168.1.1");
  WriteStaticInt("ParaEthernet_DeviceGateFlag", 0);
  WriteStaticInt("ParaEthernet_DnsUseFlag", 1);
  WriteStaticInt("ParaEthernet_DnsPort", 53);
  WriteStatic("ParaEthernet_DnsServerIP", "192.168.1.1");
  WriteStatic("ParaEthernet_DnsServerAux", jux::settings::kDnsServerAux);
  WriteStaticInt("ParaEthernet_CloudServerUseFlag", 1);
  WriteStaticInt("ParaEthernet_CloudServerPort", 10080);
  WriteStatic("ParaEthernet_CloudServerIP", jux::settings::kCloudServerIP);
  WriteStatic("ParaEthernet_CloudServerName", jux::settings::kCloudServerName);
  WriteStaticInt("ParaEthernet_FrontServerUseFlag", 0);
  WriteStaticInt("ParaEthernet_FrontServerPort", 10080);
  WriteStatic("ParaEthernet_FrontServerIP", "192.168.1.220");
  WriteStaticInt("ParaShangHai_IndustryCode", 1);
  WriteStaticInt("ParaShangHai_UserCode", 1);
  WriteStaticInt("ParaShangHai_DeviceID", 1);
  WriteStatic("ParaShangHai_ServiceCode", "000000000001");
  WriteStaticInt("ParaSingleGate_Flag", 0);
  WriteStaticInt("ParaSingleGate_TimeRange", 120);
  WriteStaticInt("ParaSingleGate_LocalUdpPort", 19000);
  WriteStaticInt("ParaSingleGate_RemoteUdpPort", 19000);
  WriteStatic("ParaSingleGate_RemoteIpAddress", "192.168.1.125");
  WriteStaticInt("ParaMeetVehicle_LocalUdpPort", 19100);
  WriteStaticInt("ParaMeetVehicle_RemoteUdpPort", 19100);
  Debug_PrintInformation(4, "  Parameter_SetDeviceStaticParameter: OK !\n");
}

void Parameter_ReadDeviceParameter() {
  MigrateOldDeviceIdFile();
  ReadDeviceIdFile();
  ReadStaticFile();
  jux::parameter::ReadDynamicFile();
  Debug_PrintInformation(4, "  Parameter_ReadDeviceParameter: Initialize OK !\n\n");
}
