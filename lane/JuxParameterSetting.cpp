#include "JuxParameterSetting.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxGox40.h"
#include "JuxDevices.h"
#include "JuxGroundSense.h"
#include "JuxParameter.h"
#include "JuxSynchronizationSignal.h"


namespace {

using Dynamic = tDeviceParameterDynamicInfoType;

constexpr char kStaticSection[] = "DeviceParameterStatic";
constexpr char kDynamicSection[] = "DeviceParameterDynamic";

// One item's value. n is at most 255 and no code reads past byte 159, so
// every byte a code reads lies in v: those beyond n stay 0.
struct Value {
  uint8_t code = 0;
  uint8_t n = 0;
  uint8_t v[256] = {};
};

// ---- files ------------------------------------------------------------------

// A follow-up of a dynamic code that acts on the lane's devices or state
// (display board frames, the log grade, the RS232 device, loop records). It
// runs only once the dynamic file holds the change, in the order of the
// items: a change the card refused is never live.
enum class FollowUp : uint8_t {
  Advertisement, FreeCount, VoiceMode, DisplayMode, VoiceVolume, LogGrade, SerialDevice, ClearLoop, ClearDoorLoop
};
struct PendingFollowUp {
  FollowUp what;
  int input;  // ClearLoop: 1 to 4
};

// The file writes of one list. Each file is rewritten once, after the walk,
// with every key the list changed in it: a power cut leaves each file all
// old or all new (a cloud host written without its port, or a road-way type
// without its modes, would leave the lane with settings no server sent, and
// a lane that cannot reach any server cannot be mended from one). The image
// service's file is written once too, after the device-id file, from the
// blocks as the whole list left them.
struct PieceWrites {
  BfIniBatch staticFile;
  BfIniBatch dynamicFile;
  BfIniBatch deviceIdFile;
  bool qrFile = false;
  bool imageService = false;
  std::vector<PendingFollowUp> followUps;
};
PieceWrites *g_piece = nullptr;

void WriteStatic(const char *key, const char *text) { g_piece->staticFile.Set(kStaticSection, key, text); }
void WriteStaticNumber(const char *key, long value) {
  char text[24];
  snprintf(text, sizeof text, "%ld", value);
  WriteStatic(key, text);
}
void WriteDynamic(const char *key, const char *text) { g_piece->dynamicFile.Set(kDynamicSection, key, text); }
void WriteDynamicNumber(const char *key, long value) {
  char text[24];
  snprintf(text, sizeof text, "%ld", value);
  WriteDynamic(key, text);
}
void HandToImageService() { g_piece->imageService = true; }
void FollowUpOnceStored(FollowUp what, int input = 0) { g_piece->followUps.push_back({what, input}); }

// The files of a piece in the order they are written; kAllStored when every
// one the piece touched is on the card.
enum PieceFile : int { kDeviceIdFile, kStaticFile, kDynamicFile, kQrFile, kImageServiceFile, kAllStored };
const char *const kPieceFileNames[] = {Parameter_DeviceParameterDeviceIdFileName,
                                       Parameter_DeviceParameterStaticFileName,
                                       Parameter_DeviceParameterDynamicFileName,
                                       Parameter_DeviceParameterQrCodeFileName, File_ImageConfigFileName};

bool CommitFile(const BfIniBatch &batch, const char *file, int (*commit)(const BfIniBatch &, const char *)) {
  if (batch.Empty() || commit(batch, file) == 1) return true;
  Debug_PrintInformation(1, "  Parameter_Setting: Write File %s Failure !\n", file);
  return false;
}

// Device-id file first: the image service's copy of the id and key follows
// it, never the other way round. The first file the card refuses ends the
// piece: it and the files after it keep their old text. Returns that file,
// or kAllStored.
PieceFile CommitPiece(const PieceWrites &piece) {
  if (!CommitFile(piece.deviceIdFile, Parameter_DeviceParameterDeviceIdFileName,
                  [](const BfIniBatch &b, const char *) { return Parameter_WriteDeviceIdKeys(b); })) {
    return kDeviceIdFile;
  }
  if (!CommitFile(piece.staticFile, Parameter_DeviceParameterStaticFileName,
                  [](const BfIniBatch &b, const char *file) { return b.Commit(file); })) {
    return kStaticFile;
  }
  if (!CommitFile(piece.dynamicFile, Parameter_DeviceParameterDynamicFileName,
                  [](const BfIniBatch &b, const char *file) { return b.Commit(file); })) {
    return kDynamicFile;
  }
  if (piece.qrFile && Parameter_WriteQrCodeFile() != 1) {
    Debug_PrintInformation(1, "  Parameter_Setting: Write File %s Failure !\n", Parameter_DeviceParameterQrCodeFileName);
    return kQrFile;
  }
  // 254 (no "./jux.pid") leaves the file written.
  if (piece.imageService && SynchronizationSignal_ChangeParameter() == 255) return kImageServiceFile;
  return kAllStored;
}

// What the blocks held before the walk, to put back what the card refused:
// the blocks always hold what the files hold.
struct BlocksBefore {
  tDeviceParameterDynamicInfoType dynamic;
  tDeviceParameterStaticInfoType statics;
  char deviceNameCopy[32];
  char deviceDesKeyCopy[32];
};

void TakeBlocks(BlocksBefore &before) {
  const tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  before.dynamic = *pDeviceParameterDynamicInfo;
  before.statics = *pDeviceParameterStaticInfo;
  memcpy(before.deviceNameCopy, r.ucDeviceNameCopy, sizeof before.deviceNameCopy);
  memcpy(before.deviceDesKeyCopy, r.ucDeviceDesKeyCopy, sizeof before.deviceDesKeyCopy);
}

// The fields of the refused file and of the files after it go back to their
// old values (the in-memory marks of the static codes with the static file,
// the running block's copies of the id and key with the device-id file).
void PutBackUnstored(const BlocksBefore &before, PieceFile refused) {
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  if (refused <= kDeviceIdFile) {
    memcpy(r.ucDeviceNameCopy, before.deviceNameCopy, sizeof r.ucDeviceNameCopy);
    memcpy(r.ucDeviceDesKeyCopy, before.deviceDesKeyCopy, sizeof r.ucDeviceDesKeyCopy);
  }
  if (refused <= kStaticFile) *pDeviceParameterStaticInfo = before.statics;
  if (refused <= kDynamicFile) {
    d = before.dynamic;
  } else if (refused <= kQrFile) {
    // The dynamic file took the QR flag; the QR file kept the old text.
    memcpy(d.ParaQRCode_Text, before.dynamic.ParaQRCode_Text, sizeof d.ParaQRCode_Text);
  }
}

// ---- value forms ------------------------------------------------------------

uint16_t U16Of(const Value &v) { return static_cast<uint16_t>(v.v[0] + 256 * v.v[1]); }

// The first 16 bytes of the value as a dotted address of at most 15
// characters.
struct Address {
  char text[16] = {};
};
Address AddressOf(const Value &v) {
  Address a;
  memcpy(a.text, v.v, 15);
  return a;
}

// The first k value characters read as a decimal number, as atoi reads
// them (k is at most 4, so the number always fits).
long NumberOf(const Value &v, size_t k) {
  char text[8] = {};
  memcpy(text, v.v, k);
  return strtol(text, nullptr, 10);
}

void CopyText(char *field, size_t width, const Value &v) {
  memset(field, 0, width);
  memcpy(field, v.v, v.n < width - 1 ? v.n : width - 1);
}

// ---- restart bits of the network codes ----------------------------------------

// Sets the code's bit when the new text differs from the one in the block,
// clears it when they are equal.
void MarkRestart(uint32_t bit, const char *newText, const char *current, size_t currentWidth) {
  uint32_t &flag = pDeviceParameterStaticInfo->ParaEthernet_DeviceRestartCameraFlag;
  if (strncmp(newText, current, currentWidth) != 0) {
    flag |= bit;
  } else {
    flag &= ~bit;
  }
}

// ---- the simple dynamic codes, by table ----------------------------------------

enum class Form : uint8_t { Byte, Window, Mask, Text, U16 };
enum class Then : uint8_t { None, Advertisement, FreeCount, VoiceMode, DisplayMode, VoiceVolume, ImageService, LogGrade, AutoPassDateLog };

struct SimpleCode {
  uint8_t code;
  Form form;
  size_t offset;   // the field; the window's start field
  size_t offset2;  // the window's end field
  size_t width;    // text fields
  const char *key;
  const char *key2;
  Then then;
};

#define JUX_BYTE(c, f, t) SimpleCode{c, Form::Byte, offsetof(Dynamic, f), 0, 1, #f, nullptr, t}
#define JUX_U16(c, f) SimpleCode{c, Form::U16, offsetof(Dynamic, f), 0, 2, #f, nullptr, Then::None}
#define JUX_MASK(c, f, t) SimpleCode{c, Form::Mask, offsetof(Dynamic, f), 0, sizeof(Dynamic::f), #f, nullptr, t}
#define JUX_TEXT(c, f, t) SimpleCode{c, Form::Text, offsetof(Dynamic, f), 0, sizeof(Dynamic::f), #f, nullptr, t}
#define JUX_WINDOW(c, s, e) \
  SimpleCode { c, Form::Window, offsetof(Dynamic, s), offsetof(Dynamic, e), 2, #s, #e, Then::None }

constexpr SimpleCode kSimpleCodes[] = {
    JUX_MASK(16, ParaBusiness_TempVehicleInDate, Then::None),
    JUX_BYTE(17, ParaBusiness_RoadWayType, Then::None),
    JUX_MASK(18, ParaBusiness_AutoPassVehicleInDate, Then::AutoPassDateLog),
    JUX_TEXT(20, ParaLedDisplay_Advertisement, Then::Advertisement),
    JUX_BYTE(21, ParaLedDisplay_LongVehicleWelcomeInIndex, Then::None),
    JUX_BYTE(22, ParaLedDisplay_LongVehicleSeeOffIndex, Then::None),
    JUX_BYTE(23, ParaLedDisplay_LongVehicleValidDays, Then::None),
    JUX_BYTE(24, ParaBusiness_VehicleCountControlFlag, Then::None),
    JUX_BYTE(25, ParaLedDisplay_VehicleCountDisplayFlag, Then::FreeCount),
    JUX_BYTE(26, ParaBusiness_TempVehicleInMode, Then::None),
    JUX_BYTE(27, ParaBusiness_TempVehicleOutMode, Then::None),
    JUX_BYTE(28, ParaBusiness_AutoPassVehicleInFlag, Then::None),
    JUX_BYTE(29, ParaBusiness_AutoPassVehicleOutFlag, Then::None),
    JUX_WINDOW(30, ParaBusiness_VoicePlayTimeStart, ParaBusiness_VoicePlayTimeEnd),
    JUX_WINDOW(31, ParaBusiness_TempVehicleInTimeStart, ParaBusiness_TempVehicleInTimeEnd),
    JUX_BYTE(32, ExistFlag_CameraRS485, Then::None),
    JUX_BYTE(36, ParaBusiness_MatchPlateChineseFlag, Then::None),
    JUX_BYTE(39, ParaLedDisplay_TempVehicleWelcomeInIndex, Then::None),
    JUX_BYTE(40, ParaLedDisplay_TempVehicleSeeOffIndex, Then::None),
    JUX_WINDOW(41, ParaBusiness_AutoPassVehicleInTimeStart, ParaBusiness_AutoPassVehicleInTimeEnd),
    JUX_BYTE(42, ParaBusiness_PoliceVehicleInMode, Then::None),
    JUX_BYTE(43, ParaBusiness_PoliceVehicleOutMode, Then::None),
    JUX_BYTE(44, ParaCommunication_HeartBeatTimeOut, Then::None),
    JUX_BYTE(45, ExistFlag_Voice, Then::VoiceMode),
    JUX_BYTE(46, ExistFlag_LedDisplay, Then::DisplayMode),
    JUX_BYTE(48, ParaBusiness_NoPlateSendRequestFlag, Then::None),
    JUX_BYTE(49, ParaBusiness_NoShareAutoPassFlag, Then::None),
    JUX_BYTE(50, ParaBusiness_GeneratePlateBySenseFlag, Then::None),
    JUX_BYTE(51, ParaBusiness_GeneratePlateBySenseTime, Then::None),
    JUX_BYTE(52, ParaBusiness_PlateCacheBeforeSenseTime, Then::None),
    JUX_BYTE(55, ParaBusiness_PrePaymentAsRealNameFlag, Then::None),
    JUX_BYTE(56, ParaBusiness_RealNameInMode, Then::None),
    JUX_BYTE(57, ParaBusiness_BlackListInMode, Then::None),
    JUX_BYTE(58, ParaBusiness_BlackListOutMode, Then::None),
    JUX_MASK(61, ParaBusiness_RealNameVehicleInDate, Then::None),
    JUX_WINDOW(62, ParaBusiness_RealNameVehicleInTimeStart, ParaBusiness_RealNameVehicleInTimeEnd),
    JUX_TEXT(65, ParaCamera_PictureStoreType, Then::ImageService),
    JUX_TEXT(66, ParaCamera_PictureStoreDays, Then::ImageService),
    JUX_TEXT(67, ParaCamera_PictureCloudHttp, Then::ImageService),
    JUX_TEXT(68, ParaCamera_TenantID, Then::ImageService),
    JUX_TEXT(69, ParaCamera_VehicleChannelID, Then::ImageService),
    JUX_TEXT(70, ParaCamera_JuxCallBackAddress, Then::ImageService),
    JUX_BYTE(75, ParaGOX40_VoiceVolume, Then::VoiceVolume),
    JUX_BYTE(77, ParaBusiness_RealNameSpaceType, Then::None),
    JUX_BYTE(78, Card_Repeated_Enter_Verify, Then::None),
    JUX_BYTE(84, NetException_Timeout, Then::None),
    JUX_BYTE(85, NetException_AutoOpenGateAndSave_Enter, Then::None),
    JUX_BYTE(86, NetException_AutoOpenGateAndSave_Exit, Then::None),
    JUX_WINDOW(87, NetException_AutoPassTimeStart, NetException_AutoPassTimeEnd),
    JUX_BYTE(88, NetException_RadioOpenGateAndSave, Then::None),
    JUX_BYTE(89, AuthException_HandleMode, Then::None),
    JUX_BYTE(90, ETC_DeviceType, Then::None),
    JUX_TEXT(91, ETC_IP, Then::None),
    JUX_U16(92, ETC_Port),
    JUX_TEXT(93, ETC_ParkId, Then::None),
    JUX_TEXT(94, ETC_LaneId, Then::None),
    JUX_TEXT(95, ETC_ParkName, Then::None),
    JUX_TEXT(96, ETC_MerchantId, Then::None),
    JUX_BYTE(142, ParaLog_InformationGrade, Then::LogGrade),
    JUX_BYTE(143, ParaTerminal_ReStartTime, Then::None),
    JUX_WINDOW(144, ParaBusiness_BackLightTimeStart, ParaBusiness_BackLightTimeEnd),
};

#undef JUX_BYTE
#undef JUX_U16
#undef JUX_MASK
#undef JUX_TEXT
#undef JUX_WINDOW

const SimpleCode *FindSimple(uint8_t code) {
  for (const SimpleCode &c : kSimpleCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

unsigned char *FieldOf(size_t offset) { return reinterpret_cast<unsigned char *>(pDeviceParameterDynamicInfo) + offset; }

void PutU16(size_t offset, uint16_t value) { memcpy(FieldOf(offset), &value, 2); }

void ApplySimple(const SimpleCode &c, const Value &v) {
  unsigned char *field = FieldOf(c.offset);
  switch (c.form) {
    case Form::Byte:
      *field = v.v[0];
      WriteDynamicNumber(c.key, v.v[0]);
      break;
    case Form::U16: {
      const uint16_t value = U16Of(v);
      PutU16(c.offset, value);
      WriteDynamicNumber(c.key, value);
      break;
    }
    case Form::Window: {
      const uint16_t start = static_cast<uint16_t>(v.v[0] * 60 + v.v[1]);
      const uint16_t end = static_cast<uint16_t>(v.v[2] * 60 + v.v[3]);
      PutU16(c.offset, start);
      PutU16(c.offset2, end);
      WriteDynamicNumber(c.key, start);
      WriteDynamicNumber(c.key2, end);
      break;
    }
    case Form::Mask: {
      memset(field, 0, c.width);
      memcpy(field, v.v, 7);
      char text[8] = {};
      memcpy(text, field, 7);
      WriteDynamic(c.key, text);
      break;
    }
    case Form::Text: {
      char *text = reinterpret_cast<char *>(field);
      CopyText(text, c.width, v);
      WriteDynamic(c.key, text);
      break;
    }
  }
  switch (c.then) {
    case Then::None: break;
    case Then::Advertisement: FollowUpOnceStored(FollowUp::Advertisement); break;
    case Then::FreeCount: FollowUpOnceStored(FollowUp::FreeCount); break;
    case Then::VoiceMode: FollowUpOnceStored(FollowUp::VoiceMode); break;
    case Then::DisplayMode: FollowUpOnceStored(FollowUp::DisplayMode); break;
    case Then::VoiceVolume: FollowUpOnceStored(FollowUp::VoiceVolume); break;
    case Then::ImageService: HandToImageService(); break;
    case Then::LogGrade: FollowUpOnceStored(FollowUp::LogGrade); break;
    case Then::AutoPassDateLog:
      Debug_PrintInformation(4,
                             "  Parameter_Setting: PARAMETER_BUSINESS_AUTOPASSVEHICLEINDATE=0x%02x, =0x%02x, =0x%02x, "
                             "=0x%02x, =0x%02x, =0x%02x, =0x%02x\n",
                             v.v[0], v.v[1], v.v[2], v.v[3], v.v[4], v.v[5], v.v[6]);
      break;
  }
}

// ---- static codes: the file only, from a scratch copy ---------------------------

void ApplyNetworkAddress(const Value &v, const char *key, const char *current, size_t width, uint32_t bit) {
  const Address a = AddressOf(v);
  WriteStatic(key, a.text);
  MarkRestart(bit, a.text, current, width);
}

// Codes 4, 9, 10: with V[0] = 0 the current address goes into the file.
Address AddressOrCurrent(const Value &v, const char *current, size_t width) {
  if (v.v[0] != 0) return AddressOf(v);
  Address a;
  memcpy(a.text, current, strnlen(current, width < 16 ? width : 15));
  return a;
}

bool ApplyStatic(const Value &v) {
  tDeviceParameterStaticInfoType &s = *pDeviceParameterStaticInfo;
  switch (v.code) {
    case 1:
      ApplyNetworkAddress(v, "ParaEthernet_DeviceIP", s.ParaEthernet_DeviceIP, sizeof s.ParaEthernet_DeviceIP, 1);
      return true;
    case 2:
      ApplyNetworkAddress(v, "ParaEthernet_DeviceNetMask", s.ParaEthernet_DeviceNetMask,
                          sizeof s.ParaEthernet_DeviceNetMask, 2);
      return true;
    case 3:
      ApplyNetworkAddress(v, "ParaEthernet_DeviceGateway", s.ParaEthernet_DeviceGateway,
                          sizeof s.ParaEthernet_DeviceGateway, 4);
      return true;
    case 4: {
      const Address a = AddressOrCurrent(v, s.ParaEthernet_DnsServerIP, sizeof s.ParaEthernet_DnsServerIP);
      WriteStaticNumber("ParaEthernet_DnsUseFlag", v.v[0] != 0 ? 1 : 0);
      WriteStatic("ParaEthernet_DnsServerIP", a.text);
      MarkRestart(16, a.text, s.ParaEthernet_DnsServerIP, sizeof s.ParaEthernet_DnsServerIP);
      return true;
    }
    case 5: {
      char ip[32] = {}, name[32] = {};
      if (v.v[0] != 0) {
        memcpy(ip, v.v, 31);
        memcpy(name, v.v, 31);
      } else {
        memcpy(ip, s.ParaEthernet_CloudServerIP, strnlen(s.ParaEthernet_CloudServerIP, 31));
        memcpy(name, s.ParaEthernet_CloudServerName, strnlen(s.ParaEthernet_CloudServerName, 31));
      }
      WriteStaticNumber("ParaEthernet_CloudServerUseFlag", v.v[0] != 0 ? 1 : 0);
      WriteStatic("ParaEthernet_CloudServerIP", ip);
      WriteStatic("ParaEthernet_CloudServerName", name);
      return true;
    }
    case 6: WriteStaticNumber("ParaEthernet_CloudServerPort", U16Of(v)); return true;
    case 7: {
      const Address a = AddressOrCurrent(v, s.ParaEthernet_FrontServerIP, sizeof s.ParaEthernet_FrontServerIP);
      WriteStaticNumber("ParaEthernet_FrontServerUseFlag", v.v[0] != 0 ? 1 : 0);
      WriteStatic("ParaEthernet_FrontServerIP", a.text);
      return true;
    }
    case 8: WriteStaticNumber("ParaEthernet_FrontServerPort", U16Of(v)); return true;
    case 9: {
      const Address a = AddressOrCurrent(v, s.ParaEthernet_DeviceGateAux, sizeof s.ParaEthernet_DeviceGateAux);
      s.ParaEthernet_DeviceGateFlag = v.v[0] != 0 ? 1 : 0;
      WriteStatic("ParaEthernet_DeviceGateAux", a.text);
      WriteStaticNumber("ParaEthernet_DeviceGateFlag", s.ParaEthernet_DeviceGateFlag);
      MarkRestart(8, a.text, s.ParaEthernet_DeviceGateAux, sizeof s.ParaEthernet_DeviceGateAux);
      return true;
    }
    case 10: {
      const Address a = AddressOrCurrent(v, s.ParaEthernet_DnsServerAux, sizeof s.ParaEthernet_DnsServerAux);
      WriteStatic("ParaEthernet_DnsServerAux", a.text);
      MarkRestart(32, a.text, s.ParaEthernet_DnsServerAux, sizeof s.ParaEthernet_DnsServerAux);
      return true;
    }
    case 54: WriteStatic("ParaEthernet_DeviceAuxIP", AddressOf(v).text); return true;
    case 63:
      WriteStaticNumber("ParaSingleGate_Flag", v.v[0] != 0 ? 1 : 0);
      WriteStatic("ParaSingleGate_RemoteIpAddress", AddressOf(v).text);
      return true;
    case 64:
      WriteStaticNumber("ParaCamera_ProgramWorkType", v.v[0]);
      HandToImageService();
      return true;
    case 76:
      s.ParaSingleGate_TimeRange = U16Of(v);
      WriteStaticNumber("ParaSingleGate_TimeRange", s.ParaSingleGate_TimeRange);
      return true;
    case 80: WriteStaticNumber("ParaShangHai_IndustryCode", static_cast<uint8_t>(NumberOf(v, 2))); return true;
    case 81: WriteStaticNumber("ParaShangHai_UserCode", static_cast<uint16_t>(NumberOf(v, 4))); return true;
    case 82: WriteStaticNumber("ParaShangHai_DeviceID", static_cast<uint8_t>(NumberOf(v, 2))); return true;
    case 83: {
      char code[17] = {};
      memcpy(code, v.v, 12);
      WriteStatic("ParaShangHai_ServiceCode", code);
      return true;
    }
    default: return false;
  }
}

// ---- inputs and loops -------------------------------------------------------------

// The loop record of an input zeroed and its detector state reset.
void ResetLoopRecord(int input) {
  GroundSenseRecord *records[] = {&GroundSenseOne, &GroundSenseTwo, &GroundSenseThree, &GroundSenseFour};
  uint8_t *states[] = {&GroundSense_GateStatusOne, &GroundSense_GateStatusTwo, &GroundSense_GateStatusThree,
                       &GroundSense_GateStatusFour};
  GroundSenseRecord &r = *records[input - 1];
  r.ucPresent = 0;
  r.ulPresentTicks = 0;
  r.ulAbsentTicks = 0;
  r.ulPreviousPresentTicks = 0;
  r.ulPreviousAbsentTicks = 0;
  *states[input - 1] = 0;
}

void ResetDoorLoopRecord() {
  GroundSenseRecord &r = GroundSenseDoorGate;
  r.ucPresent = 0;
  r.ulPresentTicks = 0;
  r.ulAbsentTicks = 0;
  r.ulPreviousPresentTicks = 0;
  r.ulPreviousAbsentTicks = 0;
}

// The input codes' loop records are reset once the dynamic file holds the
// change (a vehicle on a loop whose use did not change is not forgotten).
void ClearLoopRecord(int input) { FollowUpOnceStored(FollowUp::ClearLoop, input); }
void ClearDoorLoopRecord() { FollowUpOnceStored(FollowUp::ClearDoorLoop); }

// Input functions held in ExistFlag_IoInput1..4.
constexpr uint8_t kInputNone = 0;
constexpr uint8_t kInputLoopOne = 1;
constexpr uint8_t kInputLoopTwo = 2;
constexpr uint8_t kInputButton = 3;
constexpr uint8_t kInputMeeting = 4;

// Codes 53 and 59: input 3 or 4 as nothing, the OK button or the meeting loop.
void ApplyThirdOrFourthInput(uint8_t &function, uint8_t input, const char *key, uint8_t value) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  if (value == 0) {
    function = kInputNone;
    if (d.ExistFlag_ButtonOK == input) d.ExistFlag_ButtonOK = 0;
    if (d.ExistFlag_VehicleMeeting == input) d.ExistFlag_VehicleMeeting = 0;
  } else if (value == 1) {
    function = kInputButton;
    d.ExistFlag_ButtonOK = input;
    if (d.ExistFlag_VehicleMeeting == input) d.ExistFlag_VehicleMeeting = 0;
  } else {
    function = kInputMeeting;
    d.ExistFlag_VehicleMeeting = input;
    if (d.ExistFlag_ButtonOK == input) d.ExistFlag_ButtonOK = 0;
  }
  WriteDynamicNumber(key, function);
  WriteDynamicNumber("ExistFlag_ButtonOK", d.ExistFlag_ButtonOK);
  WriteDynamicNumber("ExistFlag_VehicleMeeting", d.ExistFlag_VehicleMeeting);
  ClearLoopRecord(input);
}

bool ApplyInputs(const Value &v) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  const uint8_t value = v.v[0];
  switch (v.code) {
    case 34:
      if (d.ExistFlag_IoInput1 == kInputLoopOne) d.ExistFlag_IoInput1 = kInputNone;
      d.ExistFlag_GroundSenseOne = value;
      if (value != 0) {
        d.ExistFlag_IoInput1 = kInputLoopOne;
        if (d.ExistFlag_ButtonOK == 1) d.ExistFlag_ButtonOK = 0;
      }
      WriteDynamicNumber("ExistFlag_GroundSenseOne", d.ExistFlag_GroundSenseOne);
      WriteDynamicNumber("ExistFlag_IoInput1", d.ExistFlag_IoInput1);
      ClearLoopRecord(1);
      return true;
    case 35:
      if (d.ExistFlag_IoInput2 == kInputLoopTwo) d.ExistFlag_IoInput2 = kInputNone;
      d.ExistFlag_GroundSenseTwo = value;
      if (value == 1 || value == 2) {
        d.ExistFlag_IoInput2 = kInputLoopTwo;
        ClearLoopRecord(2);
        if (d.ExistFlag_ButtonOK == 2) d.ExistFlag_ButtonOK = 0;
      } else if (value != 0) {
        // The second loop is the gate board's door loop.
        ClearDoorLoopRecord();
      }
      WriteDynamicNumber("ExistFlag_GroundSenseTwo", d.ExistFlag_GroundSenseTwo);
      WriteDynamicNumber("ExistFlag_IoInput2", d.ExistFlag_IoInput2);
      return true;
    case 53: ApplyThirdOrFourthInput(d.ExistFlag_IoInput3, 3, "ExistFlag_IoInput3", value); return true;
    case 59: ApplyThirdOrFourthInput(d.ExistFlag_IoInput4, 4, "ExistFlag_IoInput4", value); return true;
    case 60:
      if (value == 1) {
        if (d.ExistFlag_IoInput1 == kInputLoopOne) d.ExistFlag_GroundSenseOne = 0;
        d.ExistFlag_IoInput1 = kInputButton;
        d.ExistFlag_ButtonOK = 1;
        ClearLoopRecord(1);
      } else if (value >= 2) {
        if (d.ExistFlag_IoInput2 == kInputLoopTwo) d.ExistFlag_GroundSenseTwo = 0;
        d.ExistFlag_IoInput2 = kInputButton;
        d.ExistFlag_ButtonOK = 2;
        ClearLoopRecord(2);
      }
      WriteDynamicNumber("ExistFlag_IoInput1", d.ExistFlag_IoInput1);
      WriteDynamicNumber("ExistFlag_IoInput2", d.ExistFlag_IoInput2);
      WriteDynamicNumber("ExistFlag_ButtonOK", d.ExistFlag_ButtonOK);
      WriteDynamicNumber("ExistFlag_GroundSenseOne", d.ExistFlag_GroundSenseOne);
      WriteDynamicNumber("ExistFlag_GroundSenseTwo", d.ExistFlag_GroundSenseTwo);
      return true;
    default: return false;
  }
}

// ---- the other special codes ------------------------------------------------------

void ApplyRemoteControl(const Value &v) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  d.ExistFlag_RemoteControlSend = v.v[0];
  WriteDynamicNumber("ExistFlag_RemoteControlSend", d.ExistFlag_RemoteControlSend);
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = v.v[1 + i];
    d.ParaRemoteControlSend_Address[i] = b == 0 ? '1' : (b == 1 ? '0' : '2');
  }
  d.ParaRemoteControlSend_Open = v.v[9];
  d.ParaRemoteControlSend_Close = v.v[10];
  d.ParaRemoteControlSend_Stop = v.v[11];
}

void ApplyReservedSerialDevice(const Value &v) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  d.ExistFlag_ReserveRS485 = v.v[0];
  WriteDynamicNumber("ExistFlag_ReserveRS485", d.ExistFlag_ReserveRS485);
  FollowUpOnceStored(FollowUp::SerialDevice);
}

void ApplyAutoPassSlots(const Value &v) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  for (int i = 0; i < 10; ++i) {
    const uint8_t *s = v.v + 16 * i;
    AutoPassVehicleRule &r = d.ParaBusiness_AutoPassVehicle[i];
    r.ucFlag = s[0] == 0 ? 0xFF : 0;
    r.ucStart = s[1];
    r.ucCount = s[2] > 13 ? 13 : s[2];
    memset(r.ucContent, 0, sizeof r.ucContent);
    memcpy(r.ucContent, s + 3, r.ucCount);
    if (r.ucFlag == 0) {
      char letters[27] = {};
      for (int k = 0; k < r.ucCount; ++k) {
        letters[2 * k] = static_cast<char>('A' + (r.ucContent[k] >> 4));
        letters[2 * k + 1] = static_cast<char>('A' + (r.ucContent[k] & 0x0F));
      }
      Debug_PrintInformation(4, "  ParaBusiness_AutoPassVehicle write:%s\n", letters);
    }
    Debug_PrintInformation(4,
                           "    0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, "
                           "0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x\n",
                           s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13],
                           s[14], s[15]);
  }
  // The 40 keys of the ten slots, with the list's other dynamic keys.
  Parameter_AddAutoPassVehicleRules(g_piece->dynamicFile);
}

void ApplyQrText(const Value &v) {
  Dynamic &d = *pDeviceParameterDynamicInfo;
  if (v.v[0] == 0) {
    d.ParaQRCode_UseFlag = 0;
    WriteDynamicNumber("ParaQRCode_UseFlag", 0);
    return;
  }
  const size_t limit = v.n < 126 ? v.n : 126;
  const size_t length = strnlen(reinterpret_cast<const char *>(v.v), limit);
  memset(d.ParaQRCode_Text, 0, sizeof d.ParaQRCode_Text);
  memcpy(d.ParaQRCode_Text, v.v, length);
  if (length > 30) {
    d.ParaQRCode_UseFlag = 1;
    d.ParaQRCode_Text[length] = 'q';
  } else {
    d.ParaQRCode_UseFlag = 2;
  }
  WriteDynamicNumber("ParaQRCode_UseFlag", d.ParaQRCode_UseFlag);
  g_piece->qrFile = true;
}

// Codes 126 and 127: the running block's copy (the protocol keeps the
// device-id block until the next start) and the device-id file (0600),
// handed to the image service once the list's files are written.
void ApplyDeviceIdentity(const Value &v, char (&copy)[32], size_t width, const char *key) {
  memset(copy, 0, sizeof copy);
  memcpy(copy, v.v, width);
  char text[sizeof copy + 1] = {};
  memcpy(text, copy, sizeof copy);
  g_piece->deviceIdFile.Set("DeviceParameterDeviceId", key, text);
  HandToImageService();
}

// 1 when the code is known and was applied.
bool Apply(const Value &v) {
  if (const SimpleCode *c = FindSimple(v.code)) {
    ApplySimple(*c, v);
    return true;
  }
  if (ApplyStatic(v) || ApplyInputs(v)) return true;
  Dynamic &d = *pDeviceParameterDynamicInfo;
  tDeviceParameterRunningInfoType &r = *pDeviceParameterRunningInfo;
  switch (v.code) {
    case 19: ApplyRemoteControl(v); return true;
    case 33: ApplyReservedSerialDevice(v); return true;
    case 38: ApplyAutoPassSlots(v); return true;
    case 74: ApplyQrText(v); return true;
    case 79:
      CopyText(d.VirtualDeviceName, sizeof d.VirtualDeviceName, v);
      d.VirtualDeviceFlag = strnlen(d.VirtualDeviceName, sizeof d.VirtualDeviceName) > 10 ? 1 : 0;
      WriteDynamic("VirtualDeviceName", d.VirtualDeviceName);
      return true;
    case 126: ApplyDeviceIdentity(v, r.ucDeviceNameCopy, 20, "ucDeviceName"); return true;
    case 127: ApplyDeviceIdentity(v, r.ucDeviceDesKeyCopy, 24, "ucDeviceDesKey"); return true;
    default: return false;
  }
}

void LogApplied(const Value &v) {
  if (v.code == 126 || v.code == 127) {
    // The value is the device number or the DES key: never logged.
    Debug_PrintInformation(4, "  Parameter_Setting: Set Command=0x%02x, Length=0x%02x\n", v.code, v.n);
  } else if (v.code == 92) {
    Debug_PrintInformation(4, "  Parameter_Setting: Set Command=0x%02x, Length=0x%02x, Value=0x%02x0x%02x\n", v.code,
                           v.n, v.v[0], v.v[1]);
  } else {
    Debug_PrintInformation(4, "  Parameter_Setting: Set Command=0x%02x, Length=0x%02x, Value=0x%02x\n", v.code, v.n,
                           v.v[0]);
  }
}

void RunFollowUps(const std::vector<PendingFollowUp> &followUps) {
  const Dynamic &d = *pDeviceParameterDynamicInfo;
  for (const PendingFollowUp &f : followUps) {
    switch (f.what) {
      case FollowUp::Advertisement: GOX40_SendAdvertisement(); break;
      case FollowUp::FreeCount: GOX40_SendVehicleFreeCount(); break;
      case FollowUp::VoiceMode: GOX40_SetVoiceMode(); break;
      case FollowUp::DisplayMode: GOX40_SetDisplayMode(); break;
      case FollowUp::VoiceVolume: GOX40_SetVoiceVolume(d.ParaGOX40_VoiceVolume); break;
      case FollowUp::LogGrade: jux::log::SetInformationGrade(d.ParaLog_InformationGrade); break;
      case FollowUp::SerialDevice:
        // The one choice of the RS232 parser, as at start-up.
        Devices_SelectSerialParser(d.ExistFlag_ReserveRS485);
        Devices_ReinstallReader();
        break;
      case FollowUp::ClearLoop: ResetLoopRecord(f.input); break;
      case FollowUp::ClearDoorLoop: ResetDoorLoopRecord(); break;
    }
  }
}

}  // namespace

uint8_t Parameter_Setting(const uint8_t *items, uint16_t length) {
  PieceWrites piece;
  const auto before = std::make_unique<BlocksBefore>();
  TakeBlocks(*before);
  g_piece = &piece;
  const uint8_t *item = items;
  uint32_t remaining = length;
  while (remaining != 0) {
    // Code, n and the n value bytes must lie inside the list: a value that
    // runs past its end would be read from whatever follows the list.
    if (remaining < 2 || 2u + item[1] > remaining) {
      Debug_PrintInformation(2, "  Parameter_Setting: Item Command=0x%02x runs past the list end (%u bytes left), not applied\n",
                             item[0], static_cast<unsigned>(remaining));
      break;
    }
    Value v;
    v.code = item[0];
    v.n = item[1];
    memcpy(v.v, item + 2, v.n);
    if (Apply(v)) LogApplied(v);
    const uint32_t step = v.n + 10u;
    if (remaining > step) {
      remaining -= step;
      item += step;
    } else {
      remaining = 0;
    }
  }
  g_piece = nullptr;
  const PieceFile refused = CommitPiece(piece);
  if (refused != kAllStored) {
    PutBackUnstored(*before, refused);
    Debug_PrintInformation(2,
                           "  Parameter_Setting: List not stored: %s and the files after it keep their old values, "
                           "and so do the blocks !\n",
                           kPieceFileNames[refused]);
  }
  if (refused > kDynamicFile) RunFollowUps(piece.followUps);
  // With the values the blocks hold now, as after every list.
  Devices_ReinstallEtc();
  return refused == kAllStored ? 0 : 255;
}
