// The parameter blocks of the lane controller and their files.
//
// Each block is a statically allocated global reached through a pointer
// global. The device-id, static and dynamic blocks are loaded at start-up
// from INI files in the working directory; a missing file is created with
// defaults. The blocks live in memory only (never sent or stored as raw
// images), so they keep natural alignment: fields can be passed by pointer or
// reference safely. Field order and widths are as the files describe them.
#pragma once

#include <cstdint>

class BfIniBatch;  // BfIniFile.h

struct tDeviceParameterDeviceIdInfoType {
  char ucDeviceName[32];    // device number, 20 digits
  char ucDeviceDesKey[32];  // 8-character DES key shared with the servers
};
static_assert(sizeof(tDeviceParameterDeviceIdInfoType) == 64);  // the old raw file

struct tDeviceParameterStaticInfoType {
  uint8_t ParaCamera_ProgramWorkType;
  uint8_t ParaEthernet_DeviceMac[6];
  uint8_t ucReserved1[10];
  char ParaEthernet_DeviceIP[32];
  char ParaEthernet_DeviceNetMask[32];
  char ParaEthernet_DeviceGateway[32];
  char ParaEthernet_DeviceGateAux[32];
  uint8_t ParaEthernet_DeviceGateFlag;
  uint8_t DeviceGatewayUsedFlag;
  uint32_t DeviceGatewaySwitchTime;
  uint32_t ParaEthernet_DeviceRestartCameraSet;
  uint32_t ParaEthernet_DeviceRestartCameraFlag;
  char ParaEthernet_DeviceAuxIP[32];
  uint8_t ParaEthernet_DnsUseFlag;
  uint16_t ParaEthernet_DnsPort;
  char ParaEthernet_DnsServerIP[32];
  char ParaEthernet_DnsServerAux[32];
  uint8_t ParaEthernet_CloudServerUseFlag;
  uint16_t ParaEthernet_CloudServerPort;
  char ParaEthernet_CloudServerIP[32];
  char ParaEthernet_CloudServerName[32];
  uint8_t ParaEthernet_FrontServerUseFlag;
  uint16_t ParaEthernet_FrontServerPort;
  char ParaEthernet_FrontServerIP[32];
  uint8_t ParaBluetooth_Mac[6];
  char ParaBluetooth_Name[32];
  uint8_t ParaWifi_Mac[6];  // the Wi-Fi settings are never filled or used
  uint8_t ParaWifi_Reserved[10];
  char ParaWifi_Address[3][32];
  char ParaWifi_Name[3][32];
  uint8_t ParaShangHai_IndustryCode;
  uint16_t ParaShangHai_UserCode;
  uint8_t ParaShangHai_DeviceID;
  uint8_t ParaShangHai_ServiceCode[16];  // 12 digit values after reading
  uint8_t ParaSingleGate_Flag;
  uint16_t ParaSingleGate_TimeRange;
  uint16_t ParaSingleGate_LocalUdpPort;
  uint16_t ParaSingleGate_RemoteUdpPort;
  char ParaSingleGate_RemoteIpAddress[32];
  uint16_t ParaMeetVehicle_LocalUdpPort;
  uint16_t ParaMeetVehicle_RemoteUdpPort;
};

// One auto-pass rule: flag 0 in use, 255 free; the pattern of count bytes
// starts at position start of the plate.
struct AutoPassVehicleRule {
  uint8_t ucFlag;
  uint8_t ucStart;
  uint8_t ucCount;
  uint8_t ucContent[13];
};
static_assert(sizeof(AutoPassVehicleRule) == 16);

struct tDeviceParameterDynamicInfoType {
  uint8_t ExistFlag_Ethernet;
  uint8_t ExistFlag_BlueTooth;
  uint8_t ExistFlag_Wifi;
  uint8_t ExistFlag_RemoteControlSend;
  uint8_t ExistFlag_RemoteControlReceive;
  uint8_t ExistFlag_Voice;
  uint8_t ExistFlag_GroundSenseOne;
  uint8_t ExistFlag_GroundSenseTwo;
  uint8_t ExistFlag_ButtonOK;
  uint8_t ExistFlag_VehicleMeeting;
  uint8_t ExistFlag_IoInput1;
  uint8_t ExistFlag_IoInput2;
  uint8_t ExistFlag_IoInput3;
  uint8_t ExistFlag_IoInput4;
  uint8_t ExistFlag_LightRed;
  uint8_t ExistFlag_LightGreen;
  uint8_t ExistFlag_RoadGateOpen;
  uint8_t ExistFlag_RoadGateClose;
  uint8_t ExistFlag_LedDisplay;
  uint8_t ExistFlag_CameraRS485;
  uint8_t ExistFlag_ReserveRS485;  // a character code: '1' is held as 49
  uint8_t ParaRemoteControlSend_Address[8];
  uint8_t ParaRemoteControlSend_Open;
  uint8_t ParaRemoteControlSend_Close;
  uint8_t ParaRemoteControlSend_Stop;
  uint8_t ucReserved1[11];
  uint8_t ParaLedDisplay_TempVehicleWelcomeInIndex;
  uint8_t ParaLedDisplay_TempVehicleSeeOffIndex;
  uint8_t ParaLedDisplay_LongVehicleWelcomeInIndex;
  uint8_t ParaLedDisplay_LongVehicleSeeOffIndex;
  uint8_t ParaLedDisplay_LongVehicleValidDays;
  uint8_t ParaLedDisplay_VehicleCountDisplayFlag;
  char ParaLedDisplay_Advertisement[128];
  uint16_t ParaBusiness_BackLightTimeStart;
  uint16_t ParaBusiness_BackLightTimeEnd;
  uint16_t ParaBusiness_VoicePlayTimeStart;
  uint16_t ParaBusiness_VoicePlayTimeEnd;
  uint16_t ParaBusiness_TempVehicleInTimeStart;
  uint16_t ParaBusiness_TempVehicleInTimeEnd;
  uint16_t ParaBusiness_AutoPassVehicleInTimeStart;
  uint16_t ParaBusiness_AutoPassVehicleInTimeEnd;
  uint16_t ParaBusiness_RealNameVehicleInTimeStart;
  uint16_t ParaBusiness_RealNameVehicleInTimeEnd;
  char ParaBusiness_RealNameVehicleInDate[8];
  char ParaBusiness_TempVehicleInDate[8];
  char ParaBusiness_AutoPassVehicleInDate[8];
  uint8_t ParaBusiness_RoadWayType;
  uint8_t ParaBusiness_RunningMode;
  uint8_t ParaBusiness_PoliceVehicleInMode;
  uint8_t ParaBusiness_PoliceVehicleOutMode;
  uint8_t ParaBusiness_AutoPassVehicleInFlag;
  uint8_t ParaBusiness_AutoPassVehicleOutFlag;
  uint8_t ParaBusiness_TempVehicleInMode;
  uint8_t ParaBusiness_TempVehicleOutMode;
  uint8_t ParaBusiness_VehicleCountControlFlag;
  uint8_t ParaBusiness_MatchPlateChineseFlag;
  uint8_t ParaBusiness_NoPlateSendRequestFlag;
  uint8_t ParaBusiness_NoShareAutoPassFlag;
  uint8_t ParaBusiness_GeneratePlateBySenseFlag;
  uint8_t ParaBusiness_GeneratePlateBySenseTime;
  uint8_t ParaBusiness_PlateCacheBeforeSenseTime;
  uint8_t ParaTerminal_ReStartTime;
  uint8_t ParaCommunication_HeartBeatTimeOut;
  uint8_t ParaLog_InformationGrade;
  AutoPassVehicleRule ParaBusiness_AutoPassVehicle[10];
  uint8_t ParaGOX40_RS485Address;
  uint8_t ParaGOX40_DisplayFunction[16];  // never set (memory only)
  uint8_t ParaGOX40_VoiceVolume;
  uint8_t ParaGOX40_VoiceSetting[2];  // never set (memory only)
  uint8_t ParaDisplayDevice_TimePayment;
  uint8_t ParaDisplayDevice_TimeNotice;
  uint8_t ParaDisplayDevice_TimeWelcomeSeeoff;
  uint8_t ParaDisplayDevice_TimeOther;
  char ParaCamera_PictureStoreType[64];
  char ParaCamera_PictureStoreDays[64];
  char ParaCamera_PictureCloudHttp[64];
  char ParaCamera_TenantID[64];
  char ParaCamera_VehicleChannelID[64];
  char ParaCamera_JuxCallBackAddress[64];
  uint8_t ParaBusiness_PrePaymentAsRealNameFlag;
  uint8_t ParaBusiness_RealNameInMode;
  uint8_t ParaBusiness_BlackListInMode;
  uint8_t ParaBusiness_BlackListOutMode;
  uint8_t ParaBusiness_RealNameSpaceType;
  uint8_t ParaQRCode_UseFlag;
  char ParaQRCode_Text[128];  // the QR base text, from the QR file
  uint8_t NetException_Timeout;
  uint8_t NetException_AutoOpenGateAndSave_Enter;
  uint8_t NetException_AutoOpenGateAndSave_Exit;
  uint16_t NetException_AutoPassTimeStart;
  uint16_t NetException_AutoPassTimeEnd;
  uint8_t NetException_RadioOpenGateAndSave;
  uint8_t AuthException_HandleMode;
  uint8_t ETC_DeviceType;
  char ETC_IP[32];
  uint16_t ETC_Port;
  char ETC_ParkId[16];
  char ETC_LaneId[16];
  char ETC_MerchantId[16];
  char ETC_ParkName[32];
  uint8_t Card_Repeated_Enter_Verify;
  uint8_t VirtualDeviceFlag;
  char VirtualDeviceName[32];
};

// Run-time status shared by the subsystems; memory only, set up at every
// start by the global initialisation.
struct tDeviceParameterRunningInfoType {
  uint8_t ucReserved1;
  uint8_t ParameterRefreshFlag;  // 1: ask the server for the parameter list
  uint8_t ucReserved2;
  uint8_t WhiteListRefreshedFlag;
  uint8_t PrePaymentRefreshedFlag;
  uint8_t PreAuthorizationRefreshedFlag;
  uint8_t Parameter_TodayWeekNo;  // weekday of the device clock, 0 = Monday
  uint8_t ParaGate_Status;
  uint16_t ParaCommunication_Status;
  uint16_t TempVehicleFreeCount;
  uint16_t TotalVehicleFreeCount;
  uint8_t ucGOX40VersionNumber[4];
  uint8_t ParameterVersion[8];
  uint8_t WhiteListVersion[8];
  uint8_t PreAuthorizationVersion[8];
  uint8_t PrePaymentVersion[8];
  char ucDeviceNameCopy[32];
  char ucDeviceDesKeyCopy[32];
  char ucUpgradeApp[32];
  char ucUpgradeMd5[33];
  char ucUpgradeUrl[150];
  char ucUpgradeSize[10];
  // The peer lane's passage state (1 free, 0 vehicle): written by the peer
  // receiver thread, sampled by the tick.
  volatile uint8_t ucMeetVehicleState;
};

extern tDeviceParameterDeviceIdInfoType tDeviceParameterDeviceIdInfo;
extern tDeviceParameterDeviceIdInfoType *pDeviceParameterDeviceIdInfo;
extern tDeviceParameterStaticInfoType tDeviceParameterStaticInfo;
extern tDeviceParameterStaticInfoType *pDeviceParameterStaticInfo;
extern tDeviceParameterDynamicInfoType tDeviceParameterDynamicInfo;
extern tDeviceParameterDynamicInfoType *pDeviceParameterDynamicInfo;
extern tDeviceParameterRunningInfoType tDeviceParameterRunningInfo;
extern tDeviceParameterRunningInfoType *pDeviceParameterRunningInfo;

// Model text; after the global initialisation it holds the model followed by
// the build suffix (sent at sign-in).
extern char DeviceHardwareSoftwareVersonNumber[32];
extern const char DeviceHardwareSoftwareVersonNumberSuffix[];  // "_2022080101"
// Built-in value of ExistFlag_CameraRS485.
extern const uint8_t ParameterDynamicInfo_ExistFlag_CameraRS485;

extern const char Parameter_DeviceParameterDeviceIdFileName[];     // "./WUV80XN.Parameter.DeviceId"
extern const char Parameter_DeviceParameterStaticFileName[];       // "./WUV80XN.Parameter.Static"
extern const char Parameter_DeviceParameterDynamicFileName[];      // "./WUV80XN.Parameter.Dynamic"
extern const char Parameter_DeviceParameterQrCodeFileName[];       // "./WUV80XN.Parameter.QRCode"
extern const char Parameter_DeviceParameterDeviceIdFileNameOld[];  // "./WUV80XN.Para.DeviceId"

// Fills the device-id, static and dynamic blocks from their files and sets
// their pointers; creates missing files (ENOENT) with defaults. A file that
// exists but cannot be opened is left alone: logged at level 1, its block
// runs on the defaults in memory. Start-up only.
void Parameter_ReadDeviceParameter();
// The defaults writers build the whole file in memory (the text the writes
// key by key would give) and write it once through a temporary file, fsync
// and rename; a failure is logged at level 1 instead of "OK !".
// Writes the default device number and key to the device-id file.
void Parameter_SetDeviceIdParameter();
// Writes the default static values to the static file (the live block is
// not changed).
void Parameter_SetDeviceStaticParameter();

// Resets the live dynamic block to its defaults, writes every key, the ten
// auto-pass rules and the QR file, and asks for a parameter download.
void Parameter_SetDeviceDynamicParameter();
// Writes the ten auto-pass rules of the live block to the dynamic file, in
// one rewrite.
void Parameter_WriteAutoPassVehicleRules();
// Adds the 40 keys of the ten auto-pass rules of the live block to a batch
// of writes to the dynamic file (written with the rest of the batch).
void Parameter_AddAutoPassVehicleRules(BfIniBatch &batch);
// Rewrites the QR file with the live QR text (raw bytes, no terminator).
// 1 when written, else 0.
int Parameter_WriteQrCodeFile();

// The two start-up steps of the lane controller, in this order: the first
// after the camera's pre-initialisation, the second once the camera is open
// and the tick runs. Parts of other subsystems are reached through the
// entry points of JuxSeams.h.
void Parameter_InitializeDeviceGlobalParameter();
void Parameter_InitializeDeviceVariableParameter();
// Prints every parameter through the log (second program argument "-p").
void Parameter_PrintInformation();
// Start state of a server link (1 cloud, 2 front) by the configuration:
// 0 unused, 16 resolve the host name first, 32 connect to the stored address.
uint8_t Parameter_LinkStartState(int serverNo);

// Writes one key of the device-id file. Every writer of that file goes
// through here: it holds the device key, so it is created and kept 0600.
// 1 when written, else 0.
int Parameter_WriteDeviceIdKey(const char *key, const char *value);
// Writes a batch of keys of the device-id file in one rewrite, by the same
// rules. 1 when written, else 0.
int Parameter_WriteDeviceIdKeys(const BfIniBatch &batch);
