// exec-charset: GBK — the idle text of the display below is GBK on the device
//
// The dynamic parameter block: its file "./WUV80XN.Parameter.Dynamic" (keys
// of "DeviceParameterDynamic" and the auto-pass rules), the QR text file,
// the defaults writer and the reading step of the start-up reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "BfIniFile.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxParameterInternal.h"
#include "JuxSettings.h"

namespace {

using Block = tDeviceParameterDynamicInfoType;

// Section holding every key of kFirstKeys, kSecondKeys and kThirdKeys. The same section name is
// used by the reader, the writer and the defaults writer.
constexpr char kSection[] = "DeviceParameterDynamic";
// The rules have their own section. Each key name is built by RuleKey from the rule's index and a
// suffix.
constexpr char kRuleSection[] = "ParaBusiness_AutoPassVehicle";
constexpr char kAdvertisement[] = "车牌识别一杆一车电子支付简单便捷";

// Selects how a field is converted. U8 and U16 use Key::number as the default; Text uses Key::text
// and Key::size.
enum class Kind : uint8_t { U8, U16, Text };

// One key of the dynamic file: where its field is, how wide, its default.
struct Key {
  // The INI key name. The macros below take it from the field's own name with #f, so a key is
  // always spelled as its struct field.
  const char *name;
  // Byte offset of the field in Block. It is only meaningful when applied to a Block through
  // FieldOf.
  size_t offset;
  Kind kind;
  size_t size;  // text fields: the field's width
  // Default for U8 and U16 keys. It is cut to the field's width when stored, so 300 in a U8 would
  // become 44.
  int number;
  // Default for Text keys, or nullptr for numeric ones. It must outlive the table because only the
  // pointer is kept.
  const char *text;
};

// One entry per field: the name, offset, kind and width are all derived from the field, so only
// the default is written by hand.
#define JUX_U8(f, d) Key{#f, offsetof(Block, f), Kind::U8, 1, d, nullptr}
#define JUX_U16(f, d) Key{#f, offsetof(Block, f), Kind::U16, 2, d, nullptr}
// The width is the whole field. SetDefault, WriteKey and ReadKey all stop one byte short of it so
// the text stays terminated.
#define JUX_TEXT(f, d) Key{#f, offsetof(Block, f), Kind::Text, sizeof(Block::f), 0, d}

// The keys in the order the defaults writer writes them (the created file
// lists them in reverse). The QR file is written after the first group and
// the auto-pass rules after the second.
// The two camera addresses are paths on the cloud's host of the settings.
const std::string kPictureCloudHttp = std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/stsToken";
// Both strings are defined above kThirdKeys in this file, so they are built before that table
// stores their c_str() pointers. Neither string is changed afterwards.
const std::string kCallBackAddress = std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/cb";

// Written first by the defaults writer, then the QR file is written. The reader walks the tables
// in the same order.
const Key kFirstKeys[] = {
    JUX_U8(ExistFlag_Ethernet, 1), JUX_U8(ExistFlag_BlueTooth, 0), JUX_U8(ExistFlag_Wifi, 0),
    JUX_U8(ExistFlag_RemoteControlSend, 0), JUX_U8(ExistFlag_RemoteControlReceive, 0),
    JUX_U8(ExistFlag_Voice, 2), JUX_U8(ExistFlag_GroundSenseOne, 0), JUX_U8(ExistFlag_GroundSenseTwo, 0),
    JUX_U8(ExistFlag_ButtonOK, 0), JUX_U8(ExistFlag_VehicleMeeting, 0), JUX_U8(ExistFlag_IoInput1, 0),
    JUX_U8(ExistFlag_IoInput2, 0), JUX_U8(ExistFlag_IoInput3, 0), JUX_U8(ExistFlag_IoInput4, 0),
    JUX_U8(ExistFlag_LightRed, 1), JUX_U8(ExistFlag_LightGreen, 1), JUX_U8(ExistFlag_RoadGateOpen, 1),
    JUX_U8(ExistFlag_RoadGateClose, 1), JUX_U8(ExistFlag_LedDisplay, 3),
    JUX_U8(ExistFlag_CameraRS485, 21), JUX_U8(ExistFlag_ReserveRS485, 0),
    JUX_U8(ParaLedDisplay_TempVehicleWelcomeInIndex, 0), JUX_U8(ParaLedDisplay_TempVehicleSeeOffIndex, 6),
    JUX_U8(ParaLedDisplay_LongVehicleWelcomeInIndex, 1), JUX_U8(ParaLedDisplay_LongVehicleSeeOffIndex, 4),
    JUX_U8(ParaLedDisplay_LongVehicleValidDays, 7), JUX_U8(ParaLedDisplay_VehicleCountDisplayFlag, 0),
    JUX_TEXT(ParaLedDisplay_Advertisement, kAdvertisement),
    JUX_U16(ParaBusiness_RealNameVehicleInTimeStart, 0), JUX_U16(ParaBusiness_RealNameVehicleInTimeEnd, 1440),
    JUX_TEXT(ParaBusiness_RealNameVehicleInDate, "1111111"), JUX_TEXT(ParaBusiness_TempVehicleInDate, "1111111"),
    JUX_TEXT(ParaBusiness_AutoPassVehicleInDate, "1111111"),
    JUX_U16(ParaBusiness_AutoPassVehicleInTimeStart, 0), JUX_U16(ParaBusiness_AutoPassVehicleInTimeEnd, 1440),
    JUX_U16(ParaBusiness_TempVehicleInTimeStart, 0), JUX_U16(ParaBusiness_TempVehicleInTimeEnd, 1440),
    JUX_U16(ParaBusiness_VoicePlayTimeStart, 0), JUX_U16(ParaBusiness_VoicePlayTimeEnd, 1440),
    JUX_U16(ParaBusiness_BackLightTimeStart, 0), JUX_U16(ParaBusiness_BackLightTimeEnd, 1440),
    JUX_U8(ParaBusiness_RoadWayType, 1), JUX_U8(ParaBusiness_RunningMode, jux::settings::kRunningMode),
    JUX_U8(ParaBusiness_PoliceVehicleInMode, 0), JUX_U8(ParaBusiness_PoliceVehicleOutMode, 0),
    JUX_U8(ParaBusiness_AutoPassVehicleInFlag, 0), JUX_U8(ParaBusiness_AutoPassVehicleOutFlag, 0),
    JUX_U8(ParaBusiness_TempVehicleInMode, 3), JUX_U8(ParaBusiness_TempVehicleOutMode, 3),
    JUX_U8(ParaBusiness_VehicleCountControlFlag, 0), JUX_U8(ParaBusiness_MatchPlateChineseFlag, 0),
    JUX_U8(ParaBusiness_NoPlateSendRequestFlag, 0), JUX_U8(ParaBusiness_NoShareAutoPassFlag, 0),
    JUX_U8(ParaBusiness_GeneratePlateBySenseFlag, 0), JUX_U8(ParaBusiness_GeneratePlateBySenseTime, 5),
    JUX_U8(ParaBusiness_PlateCacheBeforeSenseTime, 10),
    JUX_U8(ParaBusiness_PrePaymentAsRealNameFlag, 0), JUX_U8(ParaBusiness_RealNameInMode, 0),
    JUX_U8(ParaBusiness_RealNameSpaceType, 0), JUX_U8(ParaBusiness_BlackListInMode, 0),
    JUX_U8(ParaBusiness_BlackListOutMode, 0),
    JUX_U8(NetException_Timeout, 16), JUX_U8(NetException_AutoOpenGateAndSave_Enter, 0),
    JUX_U8(NetException_AutoOpenGateAndSave_Exit, 0), JUX_U16(NetException_AutoPassTimeStart, 0),
    JUX_U16(NetException_AutoPassTimeEnd, 0), JUX_U8(NetException_RadioOpenGateAndSave, 0),
    JUX_U8(AuthException_HandleMode, 0),
    JUX_U8(Card_Repeated_Enter_Verify, 0),
    JUX_U8(ETC_DeviceType, 0), JUX_TEXT(ETC_IP, ""), JUX_U16(ETC_Port, 0), JUX_TEXT(ETC_ParkId, ""),
    JUX_TEXT(ETC_LaneId, ""), JUX_TEXT(ETC_MerchantId, ""), JUX_TEXT(ETC_ParkName, ""),
    JUX_TEXT(VirtualDeviceName, ""),
    JUX_U8(ParaQRCode_UseFlag, 0),
};
const Key kSecondKeys[] = {
    JUX_U8(ParaTerminal_ReStartTime, 4), JUX_U8(ParaCommunication_HeartBeatTimeOut, 16),
    JUX_U8(ParaLog_InformationGrade, 4), JUX_U8(ParaGOX40_VoiceVolume, 50),
};
const Key kThirdKeys[] = {
    JUX_U8(ParaGOX40_RS485Address, 160), JUX_U8(ParaDisplayDevice_TimePayment, 60),
    JUX_U8(ParaDisplayDevice_TimeNotice, 30), JUX_U8(ParaDisplayDevice_TimeWelcomeSeeoff, 20),
    JUX_U8(ParaDisplayDevice_TimeOther, 20), JUX_TEXT(ParaCamera_PictureStoreType, "0"),
    JUX_TEXT(ParaCamera_PictureStoreDays, "30"), JUX_TEXT(ParaCamera_PictureCloudHttp, kPictureCloudHttp.c_str()),
    JUX_TEXT(ParaCamera_TenantID, jux::settings::kTenantId),
    JUX_TEXT(ParaCamera_VehicleChannelID, jux::settings::kChannelId),
    JUX_TEXT(ParaCamera_JuxCallBackAddress, kCallBackAddress.c_str()),
};
// Adding or removing a key in any of the three tables requires changing this total as well.
static_assert(std::size(kFirstKeys) + std::size(kSecondKeys) + std::size(kThirdKeys) == 93);

#undef JUX_U8
#undef JUX_U16
#undef JUX_TEXT

// Returns the byte address of the key's field inside b. All three converters go through it.
unsigned char *FieldOf(Block &b, const Key &k) { return reinterpret_cast<unsigned char *>(&b) + k.offset; }

void SetDefault(Block &b, const Key &k) {
  unsigned char *f = FieldOf(b, k);
  switch (k.kind) {
    // Only the low byte of number is kept.
    case Kind::U8: *f = static_cast<uint8_t>(k.number); break;
    case Kind::U16: {
      uint16_t v = static_cast<uint16_t>(k.number);
      // Copies through memcpy so the store does not depend on the field's alignment inside Block.
      memcpy(f, &v, 2);
      break;
    }
    case Kind::Text:
      // Zero-filling first and copying at most size-1 bytes always leaves a terminator. A default
      // longer than the field is cut to size-1 characters.
      memset(f, 0, k.size);
      strncpy(reinterpret_cast<char *>(f), k.text, k.size - 1);
      break;
  }
}

void WriteKey(BfIniBatch &batch, const Block &b, const Key &k) {
  // The const_cast only lets FieldOf be reused; nothing is written through f.
  const unsigned char *f = FieldOf(const_cast<Block &>(b), k);
  char text[160];
  switch (k.kind) {
    // For example, a U8 field holding 21 becomes the text "21".
    case Kind::U8: snprintf(text, sizeof text, "%d", *f); break;
    case Kind::U16: {
      uint16_t v;
      memcpy(&v, f, 2);
      snprintf(text, sizeof text, "%d", v);
      break;
    }
    // The precision bounds the read to the field's width. Text longer than 159 characters is cut
    // to fit text.
    case Kind::Text: snprintf(text, sizeof text, "%.*s", static_cast<int>(k.size), reinterpret_cast<const char *>(f)); break;
  }
  batch.Set(kSection, k.name, text);
}

// Loads one key from the dynamic file. The table's default is used when the key is absent.
void ReadKey(Block &b, const Key &k) {
  unsigned char *f = FieldOf(b, k);
  switch (k.kind) {
    case Kind::U8:
      *f = static_cast<uint8_t>(BF_IniReadProfileInt(kSection, k.name, k.number, Parameter_DeviceParameterDynamicFileName));
      break;
    case Kind::U16: {
      // Likewise wraps modulo 65536: 70000 is stored as 4464.
      uint16_t v = static_cast<uint16_t>(
          BF_IniReadProfileInt(kSection, k.name, k.number, Parameter_DeviceParameterDynamicFileName));
      memcpy(f, &v, 2);
      break;
    }
    case Kind::Text:
      BF_IniReadProfileString(kSection, k.name, reinterpret_cast<char *>(f), k.size, k.text,
                              Parameter_DeviceParameterDynamicFileName);
      // Forces a terminator in the last byte whatever the reader left there.
      f[k.size - 1] = '\0';
      break;
  }
}

// Applies fn to every key of one table, in table order. Both the defaults step and the read step
// use it.
template <size_t N>
void ForEach(const Key (&keys)[N], Block &b, void (*fn)(Block &, const Key &)) {
  for (const Key &k : keys) fn(b, k);
}

// For example, n=3 and what "Flag" give "3-AutoPassVehicleFlag". The key buffers of 48 bytes hold
// these names with room to spare.
void RuleKey(char *out, size_t size, int n, const char *what) { snprintf(out, size, "%d-AutoPassVehicle%s", n, what); }

// Returns def when the rule key is absent from the file.
int ReadRuleInt(int n, const char *what, int def) {
  char key[48];
  RuleKey(key, sizeof key, n, what);
  return BF_IniReadProfileInt(kRuleSection, key, def, Parameter_DeviceParameterDynamicFileName);
}

// Stores the value as decimal text in the rule section of the caller's batch. It is written to
// disk only on that batch's Commit.
void WriteRuleInt(BfIniBatch &batch, int n, const char *what, int value) {
  char key[48], text[16];
  RuleKey(key, sizeof key, n, what);
  snprintf(text, sizeof text, "%d", value);
  batch.Set(kRuleSection, key, text);
}

// The 40 keys of the ten rules, in the order they have always been written.
void WriteRules(BfIniBatch &batch, const Block &b) {
  // Rules whose flag is not 0 are written with the Info text "None".
  for (int n = 0; n < 10; ++n) {
    const AutoPassVehicleRule &r = b.ParaBusiness_AutoPassVehicle[n];
    WriteRuleInt(batch, n, "Flag", r.ucFlag);
    WriteRuleInt(batch, n, "Start", r.ucStart);
    WriteRuleInt(batch, n, "Count", r.ucCount);
    char key[48], letters[27] = "None";
    if (r.ucFlag == 0) {
      // 13 content bytes take 26 letters plus a terminator, which is the 27 bytes of letters.
      int count = r.ucCount > 13 ? 13 : r.ucCount;
      for (int i = 0; i < count; ++i) {
        // Each byte becomes two letters, high nibble first: 0x2F gives 'C' then 'P'. A count of 0
        // writes an empty Info text.
        letters[2 * i] = static_cast<char>('A' + (r.ucContent[i] >> 4));
        letters[2 * i + 1] = static_cast<char>('A' + (r.ucContent[i] & 0x0F));
      }
      letters[2 * count] = '\0';
    }
    RuleKey(key, sizeof key, n, "Info");
    batch.Set(kRuleSection, key, letters);
  }
}

// Rules are held with every unused byte at 255; a rule in use gets its
// start, count and count content bytes from the file. A count above 13 is
// read as 13 (the content holds 13 bytes).
void ReadRules(Block &b) {
  // Every byte, including unused content bytes past the count, starts at 255. Only what the file
  // supplies replaces it.
  memset(b.ParaBusiness_AutoPassVehicle, 255, sizeof b.ParaBusiness_AutoPassVehicle);
  for (int n = 0; n < 10; ++n) {
    AutoPassVehicleRule &r = b.ParaBusiness_AutoPassVehicle[n];
    // A missing Flag key reads as 255, so that rule stays unused.
    r.ucFlag = static_cast<uint8_t>(ReadRuleInt(n, "Flag", 255));
    if (r.ucFlag != 0) continue;
    r.ucStart = static_cast<uint8_t>(ReadRuleInt(n, "Start", 0));
    // The value is narrowed to a byte before the cap: 20 becomes 13, but 300 wraps to 44 and is
    // then capped to 13. A missing Count reads as 1.
    uint8_t count = static_cast<uint8_t>(ReadRuleInt(n, "Count", 1));
    r.ucCount = count > 13 ? 13 : count;
    char key[48], letters[27] = "";
    RuleKey(key, sizeof key, n, "Info");
    BF_IniReadProfileString(kRuleSection, key, letters, sizeof letters, "", Parameter_DeviceParameterDynamicFileName);
    Debug_PrintInformation(4, "  ParaBusiness_AutoPassVehicle read:%s,%s\n", key, letters);
    // A missing letter counts as a zero byte; letters are not checked.
    for (int i = 0; i < r.ucCount; ++i) {
      int high = static_cast<unsigned char>(letters[2 * i]);
      int low = high != 0 ? static_cast<unsigned char>(letters[2 * i + 1]) : 0;
      // This is the inverse of WriteRules: "CP" gives (67-65)*16 + (80-65) = 47, which is 0x2F.
      r.ucContent[i] = static_cast<uint8_t>(((high - 65) * 16 + (low - 65)) & 0xFF);
    }
    Debug_PrintInformation(4, "  ParaBusiness_AutoPassVehicle parsed:%.*s\n", static_cast<int>(r.ucCount),
                           reinterpret_cast<const char *>(r.ucContent));
  }
}

void ReadQrFile(Block &b) {
  // Zero-filling and reading at most size-1 bytes leave the text terminated. A missing or
  // unreadable file leaves it empty.
  memset(b.ParaQRCode_Text, 0, sizeof b.ParaQRCode_Text);
  int fd = open(Parameter_DeviceParameterQrCodeFileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)jux::io::ReadUpTo(fd, b.ParaQRCode_Text, sizeof b.ParaQRCode_Text - 1);
  close(fd);
}

}  // namespace

// The single dynamic block that every function here reads and writes.
tDeviceParameterDynamicInfoType tDeviceParameterDynamicInfo;
// Stays nullptr until ReadDynamicFile runs.
tDeviceParameterDynamicInfoType *pDeviceParameterDynamicInfo = nullptr;
const uint8_t ParameterDynamicInfo_ExistFlag_CameraRS485 = 21;

// Rewrites only the rule keys from the global block, in one commit. A failure is logged and not
// returned.
void Parameter_WriteAutoPassVehicleRules() {
  BfIniBatch batch;
  WriteRules(batch, tDeviceParameterDynamicInfo);
  if (batch.Commit(Parameter_DeviceParameterDynamicFileName) != 1) {
    Debug_PrintInformation(1, "  Parameter_WriteAutoPassVehicleRules: Write File %s Failure !\n",
                           Parameter_DeviceParameterDynamicFileName);
  }
}

// Adds the rule keys to the caller's batch. The caller commits them together with its other keys.
void Parameter_AddAutoPassVehicleRules(BfIniBatch &batch) { WriteRules(batch, tDeviceParameterDynamicInfo); }

// Returns 1 when the file was replaced and 0 otherwise. The length stops at the first NUL or at
// size-1 bytes, whichever comes first.
int Parameter_WriteQrCodeFile() {
  const char *text = tDeviceParameterDynamicInfo.ParaQRCode_Text;
  const size_t len = strnlen(text, sizeof tDeviceParameterDynamicInfo.ParaQRCode_Text - 1);
  // Replaced whole rather than deleted and written again: a power cut in
  // between would leave the display without its QR text.
  return jux::io::ReplaceFile(Parameter_DeviceParameterQrCodeFileName, text, len, 0644, false) == 0 ? 1 : 0;
}

// Resets the whole global block to defaults and writes them to both files. The previous contents
// of the block are lost.
void Parameter_SetDeviceDynamicParameter() {
  Block &b = tDeviceParameterDynamicInfo;
  memset(&b, 0, sizeof b);
  ForEach(kFirstKeys, b, SetDefault);
  ForEach(kSecondKeys, b, SetDefault);
  ForEach(kThirdKeys, b, SetDefault);
  // Reserved bytes are set to 1, not left at 0.
  memset(b.ucReserved1, 1, sizeof b.ucReserved1);
  memset(b.ParaBusiness_AutoPassVehicle, 255, sizeof b.ParaBusiness_AutoPassVehicle);
  // The memset above guarantees the terminator that strncpy may omit.
  strncpy(b.ParaQRCode_Text, jux::settings::kQrCodeDefault, sizeof b.ParaQRCode_Text - 1);

  // Every key is built in memory in the order of the key-by-key writes and
  // the file is written once: a full card leaves no half-written file, and a
  // first start costs one synced write instead of one per key.
  BfIniBatch batch;
  for (const Key &k : kFirstKeys) WriteKey(batch, b, k);
  // Writes the QR file directly rather than through the batch. Its result is ignored, so a failed
  // QR write does not stop the dynamic file.
  Parameter_WriteQrCodeFile();
  for (const Key &k : kSecondKeys) WriteKey(batch, b, k);
  WriteRules(batch, b);
  for (const Key &k : kThirdKeys) WriteKey(batch, b, k);
  // Nothing reaches the dynamic file before this single commit.
  const bool written = batch.Commit(Parameter_DeviceParameterDynamicFileName) == 1;
  if (written) {
    Debug_PrintInformation(4, "  Parameter_SetDeviceDynamicParameter: ...1 !\n");
    Debug_PrintInformation(4, "  Parameter_SetDeviceDynamicParameter: ...2 !\n");
  }
  // The block holds the defaults either way: the server is asked for the
  // parameters as after every reset.
  tDeviceParameterRunningInfo.ParameterRefreshFlag = 1;
  if (!written) {
    Debug_PrintInformation(1, "  Parameter_SetDeviceDynamicParameter: Write File %s Failure !\n",
                           Parameter_DeviceParameterDynamicFileName);
    // The block keeps its defaults even though the file was not written.
    return;
  }
  Debug_PrintInformation(4, "  Parameter_SetDeviceDynamicParameter: OK !\n");
}

namespace jux::parameter {

void ReadDynamicFile() {
  // Defaults are written only when the file is missing. They are then read back below like any
  // existing file.
  if (FileIsMissing(Parameter_DeviceParameterDynamicFileName)) Parameter_SetDeviceDynamicParameter();
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  Block &b = tDeviceParameterDynamicInfo;
  // Each key overwrites its field. A key absent from the file takes its default from the table,
  // not whatever the block held before.
  ForEach(kFirstKeys, b, ReadKey);
  ForEach(kSecondKeys, b, ReadKey);
  ForEach(kThirdKeys, b, ReadKey);
  // The flag is set only by a name longer than 10 characters: 11 gives 1, exactly 10 gives 0.
  b.VirtualDeviceFlag = strnlen(b.VirtualDeviceName, sizeof b.VirtualDeviceName) > 10 ? 1 : 0;
  // The QR text and the rules come from their own sources, after the keys have been read.
  ReadQrFile(b);
  ReadRules(b);
  // The log grade read from the file is applied to the logger.
  jux::log::SetInformationGrade(b.ParaLog_InformationGrade);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_DeviceType:%d\n", b.ETC_DeviceType);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_IP:%s\n", b.ETC_IP);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_Port:%d\n", b.ETC_Port);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_ParkId:%s\n", b.ETC_ParkId);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_LaneId:%s\n", b.ETC_LaneId);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_MerchantId:%s\n", b.ETC_MerchantId);
  Debug_PrintInformation(4, "  DeviceParameterDynamic ETC_ParkName:%s\n", b.ETC_ParkName);
}

}  // namespace jux::parameter
