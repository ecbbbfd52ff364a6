// The two start-up steps that give every global record its start value and
// read the configuration, and the parameter printout.
#include <cstdio>
#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxSeams.h"

// Order matters here. The log grade is set before the configuration is read, so lines printed
// while reading are filtered. Stale side files go before Parameter_ReadDeviceParameter. The
// running record is filled only after the read, because it copies the name and key from
// pDeviceParameterDeviceIdInfo. The subsystem records are reset last.
void Parameter_InitializeDeviceGlobalParameter() {
  // Clocks: the preset holds until the clock start reads the system time.
  ulSystemTimerCount = kSystemTimerPreset;
  ulRunningTimerCount = 0;

  // Model followed by the build suffix (built afresh, so a second call in
  // the same process does not append twice).
  snprintf(DeviceHardwareSoftwareVersonNumber, sizeof DeviceHardwareSoftwareVersonNumber, "%s%s", "WUV80XN",
           DeviceHardwareSoftwareVersonNumberSuffix);

  // The log's filter needs a grade before the files are read.
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  // The grade is set both in the record and in the log's filter, which keeps its own copy of it.
  pDeviceParameterDynamicInfo->ParaLog_InformationGrade = 4;
  jux::log::SetInformationGrade(4);

  // Side files of rewrites a power cut interrupted pile up with every cut
  // (one may be a copy of the device key): gone before this process
  // rewrites anything. The image service's rewrites in progress stay.
  for (const std::string &name : jux::io::RemoveStaleSideFiles(".")) {
    // One level-3 line is printed for each removed side file.
    Debug_PrintInformation(3, "  Parameter_InitializeDeviceGlobalParameter: Removed %s, left by an interrupted rewrite\n",
                           name.c_str());
  }

  // pDeviceParameterDeviceIdInfo is dereferenced just below, so this read must leave it pointing
  // at a filled record.
  Parameter_ReadDeviceParameter();

  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  tDeviceParameterRunningInfoType &run = *pDeviceParameterRunningInfo;
  memset(run.ucDeviceNameCopy, 0, sizeof run.ucDeviceNameCopy);
  // The copy arrays are zeroed first, so any bytes past the 20 copied name bytes, and past the 24
  // key bytes below, stay zero.
  memcpy(run.ucDeviceNameCopy, pDeviceParameterDeviceIdInfo->ucDeviceName, 20);
  memset(run.ucDeviceDesKeyCopy, 0, sizeof run.ucDeviceDesKeyCopy);
  memcpy(run.ucDeviceDesKeyCopy, pDeviceParameterDeviceIdInfo->ucDeviceDesKey, 24);
  run.ucReserved1 = 0;
  run.ucReserved2 = 0;
  // Cleared after the files were read: a freshly created dynamic file does
  // not ask for the parameter list at the first heartbeat.
  run.ParameterRefreshFlag = 0;
  run.WhiteListRefreshedFlag = 0;
  run.PrePaymentRefreshedFlag = 0;
  run.PreAuthorizationRefreshedFlag = 0;
  run.ParaGate_Status = 0;
  run.ParaCommunication_Status = 0;
  run.TempVehicleFreeCount = 0xFFFF;
  run.TotalVehicleFreeCount = 0xFFFF;
  memset(run.ParameterVersion, 0, sizeof run.ParameterVersion);
  memset(run.WhiteListVersion, 0, sizeof run.WhiteListVersion);
  memset(run.PreAuthorizationVersion, 0, sizeof run.PreAuthorizationVersion);
  memset(run.PrePaymentVersion, 0, sizeof run.PrePaymentVersion);
  run.ucMeetVehicleState = 1;

  // Runs after the running record is filled, so the subsystem records start from the configuration
  // just read.
  jux::startup::ResetSubsystemRecords();

  Debug_PrintInformation(4, "  Parameter_InitializeDeviceGlobalParameter: Initialize OK !\n\n");
}

// Returns 0 for both servers when there is no Ethernet. Server 1 uses the cloud-server flags: 0
// when unused, otherwise 16 with DNS and 32 without. Any other serverNo uses the front-server
// flag: 32 when used, else 0. Example: Ethernet present, cloud server used, DNS off gives 32 for
// server 1.
uint8_t Parameter_LinkStartState(int serverNo) {
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  if (pDeviceParameterDynamicInfo->ExistFlag_Ethernet == 0) return 0;
  if (serverNo == 1) {
    if (s.ParaEthernet_CloudServerUseFlag == 0) return 0;
    return s.ParaEthernet_DnsUseFlag != 0 ? 16 : 32;
  }
  return s.ParaEthernet_FrontServerUseFlag != 0 ? 32 : 0;
}

void Parameter_InitializeDeviceVariableParameter() {
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Begin\n");
  // The main loop sends date and time to the display board 30 s after this.
  ulSendDisplayDateTime = ulSystemTimerCount.load();

  jux::startup::SetUpDisplayBoard();
  jux::startup::CountRecordTables();
  jux::startup::StartPeerLane();
  // The start state of both links is computed here from the configuration just read.
  jux::startup::SetLinkStartStates(Parameter_LinkStartState(1), Parameter_LinkStartState(2));
  // A road-way type of 1 selects 0x20; any other type selects 0x90.
  jux::startup::SetLaneIdleState(pDeviceParameterDynamicInfo->ParaBusiness_RoadWayType == 1 ? 0x20 : 0x90);
  jux::startup::SelectSerialParser(pDeviceParameterDynamicInfo->ExistFlag_ReserveRS485);
  jux::startup::InstallDrivers();

  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Initialize OK !\n\n");
}

namespace {

// Pointer names printed as the prefix of each line, so a line reads like the field access it
// shows.
constexpr char kDyn[] = "pDeviceParameterDynamicInfo";
constexpr char kSta[] = "pDeviceParameterStaticInfo";

// U8 prints two hex digits, U16 prints four, and Dec prints in decimal through an int.
void U8(const char *ptr, const char *name, unsigned v) {
  Debug_PrintInformation(4, "        %s->%s=0x%02x\n", ptr, name, v);
}
void U16(const char *ptr, const char *name, unsigned v) {
  Debug_PrintInformation(4, "        %s->%s=0x%04x\n", ptr, name, v);
}
void Dec(const char *ptr, const char *name, unsigned v) {
  Debug_PrintInformation(4, "        %s->%s=%d\n", ptr, name, static_cast<int>(v));
}
void Text(const char *ptr, const char *name, const char *v, size_t width) {
  // %.*s stops at the field's width or at the first NUL, so a text field that fills its array
  // without a terminator still prints within bounds.
  Debug_PrintInformation(4, "        %s->%s=%.*s\n", ptr, name, static_cast<int>(width), v);
}
// A byte array stands on the line of its name: the log continues an
// unfinished line without a new stamp.
void Bytes(const char *ptr, const char *name, const uint8_t *v, size_t n) {
  Debug_PrintInformation(4, "        %s->%s=", ptr, name);
  for (size_t i = 0; i < n; ++i) Debug_PrintInformation(4, "0x%02x ", v[i]);
  Debug_PrintInformation(4, "\n");
}
void EndGroup() { Debug_PrintInformation(4, "\n"); }

// Each macro stringifies the field with #f for the label. P_TEXT and P_BYTES also take sizeof the
// field, so the printed width always follows the array's declared size.
#define P_U8(ptr, blk, f) U8(ptr, #f, (blk).f)
#define P_U16(ptr, blk, f) U16(ptr, #f, (blk).f)
#define P_DEC(ptr, blk, f) Dec(ptr, #f, (blk).f)
#define P_TEXT(ptr, blk, f) Text(ptr, #f, (blk).f, sizeof((blk).f))
#define P_BYTES(ptr, blk, f) Bytes(ptr, #f, (blk).f, sizeof((blk).f))

}  // namespace

void Parameter_PrintInformation() {
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  const tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  const tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  char now[20];
  // Device-clock seconds turned into text for the heading line.
  BF_SecondToDateTime(ulSystemTimerCount.load(), now);
  Debug_PrintInformation(4, "\n\n");
  Debug_PrintInformation(4, "  %s: Parameter_Printinformation : Device Parameter is:\n", now);

  // The device key is never printed.
  P_TEXT("pDeviceParameterDeviceIdInfo", *pDeviceParameterDeviceIdInfo, ucDeviceName);
  EndGroup();

  P_U8(kDyn, d, ExistFlag_Ethernet);
  P_U8(kDyn, d, ExistFlag_BlueTooth);
  P_U8(kDyn, d, ExistFlag_Wifi);
  P_U8(kDyn, d, ExistFlag_RemoteControlSend);
  P_U8(kDyn, d, ExistFlag_RemoteControlReceive);
  P_U8(kDyn, d, ExistFlag_Voice);
  P_U8(kDyn, d, ExistFlag_GroundSenseOne);
  P_U8(kDyn, d, ExistFlag_GroundSenseTwo);
  P_U8(kDyn, d, ExistFlag_LightRed);
  P_U8(kDyn, d, ExistFlag_LightGreen);
  P_U8(kDyn, d, ExistFlag_RoadGateOpen);
  P_U8(kDyn, d, ExistFlag_RoadGateClose);
  P_U8(kDyn, d, ExistFlag_LedDisplay);
  P_U8(kDyn, d, ExistFlag_CameraRS485);
  P_U8(kDyn, d, ExistFlag_ReserveRS485);
  EndGroup();

  P_BYTES(kSta, s, ParaEthernet_DeviceMac);
  P_TEXT(kSta, s, ParaEthernet_DeviceIP);
  P_TEXT(kSta, s, ParaEthernet_DeviceAuxIP);
  P_TEXT(kSta, s, ParaEthernet_DeviceNetMask);
  P_TEXT(kSta, s, ParaEthernet_DeviceGateway);
  EndGroup();

  P_U8(kSta, s, ParaEthernet_DnsUseFlag);
  P_DEC(kSta, s, ParaEthernet_DnsPort);
  P_TEXT(kSta, s, ParaEthernet_DnsServerIP);
  EndGroup();

  P_U8(kSta, s, ParaEthernet_CloudServerUseFlag);
  P_DEC(kSta, s, ParaEthernet_CloudServerPort);
  P_TEXT(kSta, s, ParaEthernet_CloudServerIP);
  P_TEXT(kSta, s, ParaEthernet_CloudServerName);
  EndGroup();

  P_U8(kSta, s, ParaEthernet_FrontServerUseFlag);
  P_DEC(kSta, s, ParaEthernet_FrontServerPort);
  P_TEXT(kSta, s, ParaEthernet_FrontServerIP);
  EndGroup();

  P_BYTES(kDyn, d, ParaRemoteControlSend_Address);
  P_U8(kDyn, d, ParaRemoteControlSend_Open);
  P_U8(kDyn, d, ParaRemoteControlSend_Close);
  P_U8(kDyn, d, ParaRemoteControlSend_Stop);
  EndGroup();

  P_BYTES(kSta, s, ParaBluetooth_Mac);
  P_TEXT(kSta, s, ParaBluetooth_Name);
  EndGroup();

  P_U8(kDyn, d, ParaBusiness_RoadWayType);
  P_U8(kDyn, d, ParaBusiness_RunningMode);
  P_U8(kDyn, d, ParaBusiness_PoliceVehicleInMode);
  P_U8(kDyn, d, ParaBusiness_PoliceVehicleOutMode);
  P_U8(kDyn, d, ParaBusiness_AutoPassVehicleInFlag);
  P_U8(kDyn, d, ParaBusiness_AutoPassVehicleOutFlag);
  P_U8(kDyn, d, ParaBusiness_TempVehicleInMode);
  P_U8(kDyn, d, ParaBusiness_TempVehicleOutMode);
  P_U8(kDyn, d, ParaBusiness_VehicleCountControlFlag);
  P_U8(kDyn, d, ParaBusiness_MatchPlateChineseFlag);
  EndGroup();

  P_U16(kDyn, d, ParaBusiness_AutoPassVehicleInTimeStart);
  P_U16(kDyn, d, ParaBusiness_AutoPassVehicleInTimeEnd);
  P_U16(kDyn, d, ParaBusiness_TempVehicleInTimeStart);
  P_U16(kDyn, d, ParaBusiness_TempVehicleInTimeEnd);
  P_U16(kDyn, d, ParaBusiness_VoicePlayTimeStart);
  P_U16(kDyn, d, ParaBusiness_VoicePlayTimeEnd);
  P_U16(kDyn, d, ParaBusiness_BackLightTimeStart);
  P_U16(kDyn, d, ParaBusiness_BackLightTimeEnd);
  EndGroup();

  P_U8(kDyn, d, ParaCommunication_HeartBeatTimeOut);
  P_U8(kDyn, d, ParaLog_InformationGrade);
  P_U8(kDyn, d, ParaTerminal_ReStartTime);
  EndGroup();

  P_U8(kDyn, d, ParaLedDisplay_TempVehicleWelcomeInIndex);
  P_U8(kDyn, d, ParaLedDisplay_TempVehicleSeeOffIndex);
  P_U8(kDyn, d, ParaLedDisplay_LongVehicleWelcomeInIndex);
  P_U8(kDyn, d, ParaLedDisplay_LongVehicleSeeOffIndex);
  P_U8(kDyn, d, ParaLedDisplay_LongVehicleValidDays);
  P_U8(kDyn, d, ParaLedDisplay_VehicleCountDisplayFlag);
  P_TEXT(kDyn, d, ParaLedDisplay_Advertisement);
  EndGroup();

  P_U8(kDyn, d, ParaBusiness_NoPlateSendRequestFlag);
  P_U8(kDyn, d, ParaBusiness_NoShareAutoPassFlag);
  P_U8(kDyn, d, ParaBusiness_GeneratePlateBySenseFlag);
  P_U8(kDyn, d, ParaBusiness_GeneratePlateBySenseTime);
  P_U8(kDyn, d, ParaBusiness_PlateCacheBeforeSenseTime);
  EndGroup();

  P_U8(kDyn, d, ParaTerminal_ReStartTime);
  P_U8(kDyn, d, ParaCommunication_HeartBeatTimeOut);
  P_U8(kDyn, d, ParaLog_InformationGrade);
  EndGroup();

  Debug_PrintInformation(4, "        pDeviceParameterDynamicInfo->ParaBusiness_AutoPassVehicle:\n");
  // Ten rules are printed. A flag of 255 prints only the flag. Otherwise the content is capped at
  // 13 characters and at ucCount, so a ucCount of 20 prints 13 characters and a ucCount of 5
  // prints 5, fewer if a NUL comes first.
  for (int n = 0; n < 10; ++n) {
    const AutoPassVehicleRule &rule = d.ParaBusiness_AutoPassVehicle[n];
    Debug_PrintInformation(4, "          No: %02d, ", n);
    Debug_PrintInformation(4, "  Flag: 0x%02x, ", rule.ucFlag);
    if (rule.ucFlag != 255) {
      Debug_PrintInformation(4, "  Start: %02d, ", rule.ucStart);
      Debug_PrintInformation(4, "  Count: %02d, ", rule.ucCount);
      Debug_PrintInformation(4, "  Content: %.*s", rule.ucCount > 13 ? 13 : rule.ucCount,
                             reinterpret_cast<const char *>(rule.ucContent));
    }
    Debug_PrintInformation(4, "\n");
  }
  EndGroup();

  // The running record has no pointer-name constant, so its name is passed literally to the same
  // printers.
  U8("pDeviceParameterRunningInfo", "ParaGate_Status", r.ParaGate_Status);
  U16("pDeviceParameterRunningInfo", "ParaCommunication_Status", r.ParaCommunication_Status);
  EndGroup();

  P_U8(kSta, s, ParaCamera_ProgramWorkType);
  EndGroup();

  Debug_PrintInformation(4, "        Parameter Display End !!!\n");
  Debug_PrintInformation(4, "\n");
}
