// exec-charset: GBK
// The display and voice board protocol: frame building, the serial number
// and the board commands.
#include "JuxGox40.h"
#include "JuxGroundSense.h"

#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"

// Shared by every board command: each frame constructor stamps the current value (low byte first),
// and the sender bumps it afterwards. Being a uint16_t, it wraps from 65535 to 0.
uint16_t GOX40_CommunicationSerialNo = 0;

namespace {

// Replaceable send and loop-sense hooks; while null, frames go to the camera port and loop state
// comes from GroundSense_LoopPresent.
Gox40SendFunction g_send = nullptr;
Gox40LoopPresentFunction g_loopPresent = nullptr;

// Every board frame leaves through here (port 0: the camera's RS485 port).
uint8_t SendFrame(const unsigned char *data, uint16_t length) {
  if (g_send != nullptr) return g_send(0, data, length);
  return Camera_RS485SendData(0, data, length);
}

// One frame under the current serial number; the number advances after the
// send whatever its result, as nothing ever answers.
uint8_t SendAndAdvance(Gox40FrameWriter &frame) {
  // The serial number advances even when the send fails, so a failed frame's number is never
  // reused.
  const uint16_t n = frame.Finish();
  const uint8_t result = SendFrame(frame.Data(), n);
  ++GOX40_CommunicationSerialNo;
  return result;
}

// Tag, length, one byte: the usual one-value item.
void ByteItem(Gox40FrameWriter &frame, uint8_t tag, uint8_t value) {
  frame.Byte(tag);
  frame.Byte(1);
  frame.Byte(value);
}

// The 8-byte GBK labels of the free-space frame.
constexpr char kLabelTemp[] = "临时车位";
// The two trailing spaces pad the text to the 8 bytes the label slot takes.
constexpr char kLabelTotal[] = "总车位  ";
constexpr char kLabelLong[] = "长租车位";
constexpr char kLabelFree[] = "空余车位";
// Only a GBK build has the board's bytes (clang builds keep UTF-8 texts).
constexpr bool kGbkBuild = sizeof("临") == 3;
// The check binds only in a GBK build; elsewhere the UTF-8 labels are longer, and LabelItem still
// copies just their first 8 bytes.
static_assert(!kGbkBuild || (sizeof kLabelTemp - 1 == 8 && sizeof kLabelTotal - 1 == 8 &&
                             sizeof kLabelLong - 1 == 8 && sizeof kLabelFree - 1 == 8));

void LabelItem(Gox40FrameWriter &frame, uint8_t tag, const char *label, uint16_t count) {
  frame.Byte(tag);
  // 10 is the item's value length: 8 label bytes plus the 2-byte count.
  frame.Byte(10);
  frame.Bytes(label, 8);
  frame.U16(count);
}

uint8_t LoopPresent(int loop) {
  const uint8_t present = g_loopPresent != nullptr ? g_loopPresent(loop) : GroundSense_LoopPresent(loop);
  // Any nonzero answer from the hook becomes 1, so callers can test it as a flag.
  return present != 0 ? 1 : 0;
}

}  // namespace

Gox40FrameWriter::Gox40FrameWriter(uint8_t command, uint16_t serialNo) {
  frame_.ucStart = kGox40Start;
  frame_.ucAddress = kGox40Address;
  frame_.ucSerialNo[0] = static_cast<uint8_t>(serialNo & 0xFF);
  frame_.ucSerialNo[1] = static_cast<uint8_t>(serialNo >> 8);
  frame_.ucCommand = command;
}

void Gox40FrameWriter::Byte(uint8_t value) { Bytes(&value, 1); }

void Gox40FrameWriter::U16(uint16_t value) {
  const uint8_t le[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  Bytes(le, sizeof le);
}

void Gox40FrameWriter::U32(uint32_t value) {
  const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  Bytes(le, sizeof le);
}

// Appends at offset length_ inside frame_. The copy is silently shortened to what fits, keeping 2
// bytes for Finish; e.g. with 3 bytes of room a 5-byte write copies 3, and every later write
// copies nothing.
void Gox40FrameWriter::Bytes(const void *data, size_t length) {
  // Room is kept for the checksum and the end byte.
  const size_t room = kGox40MaxFrame - 2 - length_;
  if (length > room) length = room;
  if (length == 0) return;
  memcpy(reinterpret_cast<unsigned char *>(&frame_) + length_, data, length);
  length_ += length;
}

// The total size is length_ + 2, and ucLength is that minus 4; e.g. length_ 10 gives 12 bytes and
// ucLength 8. Both length fields are set before the sum, so they are included. The checksum is a
// mod-256 sum of every byte after the start byte, up to the last payload byte.
uint16_t Gox40FrameWriter::Finish(uint8_t dataLength) {
  auto *bytes = reinterpret_cast<unsigned char *>(&frame_);
  const size_t n = length_ + 2;
  frame_.ucLength = static_cast<uint8_t>(n - 4);
  frame_.ucDataLength = dataLength;
  uint8_t sum = 0;
  for (size_t i = 1; i < length_; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[length_] = sum;
  bytes[length_ + 1] = kGox40End;
  return static_cast<uint16_t>(n);
}

void GOX40_SetSendFunction(Gox40SendFunction function) { g_send = function; }
void GOX40_SetLoopPresentFunction(Gox40LoopPresentFunction function) { g_loopPresent = function; }

uint8_t GOX40_DisplayData(const unsigned char *frame, uint16_t length) { return SendFrame(frame, length); }

uint8_t GOX40_SetDateTime() {
  const uint32_t clock = ulSystemTimerCount.load();
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  BF_SecondToYearMonthDayHourMinuteSecond(clock, &year, &month, &day, &hour, &minute, &second);
  Gox40FrameWriter frame(0x01, GOX40_CommunicationSerialNo);
  // Item 0x31 holds 7 bytes: a 2-byte year plus five one-byte fields, each narrowed to uint8_t.
  // Item 0x32 carries the raw seconds count.
  frame.Byte(0x31);
  frame.Byte(7);
  frame.U16(year);
  for (uint16_t field : {month, day, hour, minute, second}) frame.Byte(static_cast<uint8_t>(field));
  frame.Byte(0x32);
  frame.Byte(4);
  frame.U32(clock);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SendAdvertisement() {
  const char *advertisement = pDeviceParameterDynamicInfo->ParaLedDisplay_Advertisement;
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 1\n");
  // The field need not be terminated: never look past its 128 bytes.
  const size_t n = strnlen(advertisement, sizeof pDeviceParameterDynamicInfo->ParaLedDisplay_Advertisement);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 2\n");
  Gox40FrameWriter frame(0x02, GOX40_CommunicationSerialNo);
  // Bytes can shorten the text further when the frame has less room than the 128-byte field.
  frame.Bytes(advertisement, n);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 3\n");
  const uint16_t length = frame.Finish();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 4\n");
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 5\n");
  const uint8_t result = SendFrame(frame.Data(), length);
  ++GOX40_CommunicationSerialNo;
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: GOX40_SendAdvertisement() 6\n");
  return result;
}

uint8_t GOX40_SendVehicleFreeCount() {
  const tDeviceParameterRunningInfoType &run = *pDeviceParameterRunningInfo;
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  const uint16_t total = run.TotalVehicleFreeCount;
  const uint16_t temp = run.TempVehicleFreeCount;

  // Each item is 3 bytes: a flag byte, then a little-endian count. The send result of this frame
  // is discarded; only the labelled frame's result is returned.
  auto counts = [&](uint8_t flag1, uint8_t flag2) {
    Gox40FrameWriter frame(0x04, GOX40_CommunicationSerialNo);
    frame.Byte(0x31);
    frame.Byte(3);
    frame.Byte(flag1);
    frame.U16(total);
    frame.Byte(0x32);
    frame.Byte(3);
    frame.Byte(flag2);
    frame.U16(temp);
    const uint16_t n = frame.Finish();
    return SendFrame(frame.Data(), n);
  };
  // Item 0x31 echoes the chosen display value; items 0x32 and 0x33 each pair an 8-byte label with
  // a count.
  auto labelled = [&](uint8_t value, const char *label2, uint16_t count2, const char *label3, uint16_t count3) {
    Gox40FrameWriter frame(0xA4, GOX40_CommunicationSerialNo);
    ByteItem(frame, 0x31, value);
    LabelItem(frame, 0x32, label2, count2);
    LabelItem(frame, 0x33, label3, count3);
    const uint16_t n = frame.Finish();
    return SendFrame(frame.Data(), n);
  };

  if (dyn.ParaBusiness_RoadWayType == 2) {
    // This form advances the number between its frames and not after them.
    counts(0, 0);
    ++GOX40_CommunicationSerialNo;
    // With the number at 7, the count frame goes out as 7 and the labelled frame as 8, and the
    // number is left at 8.
    return labelled(0, kLabelTemp, temp, kLabelTotal, total);
  }
  // Outside road type 2, both frames of a case share one serial number, advanced once after the
  // switch. Values past 3 show the free label on both items.
  const uint8_t v = dyn.ParaLedDisplay_VehicleCountDisplayFlag;
  uint8_t result = 0;
  switch (v) {
    case 0:
      counts(0, 0);
      result = labelled(v, kLabelTemp, temp, kLabelTotal, total);
      break;
    case 1:
      counts(0, 1);
      result = labelled(v, kLabelTemp, temp, kLabelTotal, total);
      break;
    case 2:
      counts(1, 0);
      // Here the total count appears under both the long-rent and the total label.
      result = labelled(v, kLabelLong, total, kLabelTotal, total);
      break;
    case 3:
      counts(1, 1);
      result = labelled(v, kLabelTemp, temp, kLabelLong, total);
      break;
    default:
      counts(0, 1);
      result = labelled(v, kLabelFree, temp, kLabelFree, total);
      break;
  }
  ++GOX40_CommunicationSerialNo;
  return result;
}

uint8_t GOX40_SetDisplayMode() {
  Gox40FrameWriter frame(0x05, GOX40_CommunicationSerialNo);
  // These one-value commands carry a bare byte with no tag or length.
  frame.Byte(pDeviceParameterDynamicInfo->ExistFlag_LedDisplay);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SetVoiceMode() {
  Gox40FrameWriter frame(0x06, GOX40_CommunicationSerialNo);
  frame.Byte(pDeviceParameterDynamicInfo->ExistFlag_Voice);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SetRS485Address() {
  Gox40FrameWriter frame(0x07, GOX40_CommunicationSerialNo);
  frame.Byte(pDeviceParameterDynamicInfo->ParaGOX40_RS485Address);
  return SendAndAdvance(frame);
}

uint8_t GOX40_GetGOX40VersionNumber() {
  Gox40FrameWriter frame(0x08, GOX40_CommunicationSerialNo);
  // Sends the 4 stored version bytes back to the board as they stand.
  frame.Bytes(pDeviceParameterRunningInfo->ucGOX40VersionNumber, 4);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SetVoiceVolume(uint8_t volume) {
  Debug_PrintInformation(4, "  GOX40_SetVoiceVolume: VoiceVolume=%d\n", volume);
  Gox40FrameWriter frame(0x09, GOX40_CommunicationSerialNo);
  frame.Byte(volume);
  return SendAndAdvance(frame);
}

// Uses command 0x09 like GOX40_SetVoiceVolume, but as three tagged items; setup sends both forms.
uint8_t GOX40_SetVoiceVolumeEtc() {
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  Gox40FrameWriter frame(0x09, GOX40_CommunicationSerialNo);
  ByteItem(frame, 0x31, dyn.ParaGOX40_VoiceVolume);
  ByteItem(frame, 0x32, dyn.ParaGOX40_VoiceSetting[0]);
  ByteItem(frame, 0x33, dyn.ParaGOX40_VoiceSetting[1]);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SetFunctionOnOff() {
  Gox40FrameWriter frame(0x0A, GOX40_CommunicationSerialNo);
  frame.Bytes(pDeviceParameterDynamicInfo->ParaGOX40_DisplayFunction, 16);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SendGOX27Status() {
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  const tDeviceParameterRunningInfoType &run = *pDeviceParameterRunningInfo;
  // Each configured loop reports exactly one of its two bits.
  uint8_t loops = 0;
  // Loop 1 sits in the low nibble (0x02 present, 0x01 absent) and loop 2 in the high nibble (0x20
  // or 0x10); an unconfigured loop leaves its nibble 0. Both loops present gives 0x22.
  if (dyn.ExistFlag_GroundSenseOne != 0) loops = LoopPresent(1) ? 0x02 : 0x01;
  if (dyn.ExistFlag_GroundSenseTwo != 0) loops = static_cast<uint8_t>(loops + (LoopPresent(2) ? 0x20 : 0x10));
  Gox40FrameWriter frame(0x0C, GOX40_CommunicationSerialNo);
  frame.Byte(0x31);
  // 5 bytes: gate status, loop byte, 2-byte communication status and a trailing zero.
  frame.Byte(5);
  frame.Byte(run.ParaGate_Status);
  frame.Byte(loops);
  frame.U16(run.ParaCommunication_Status);
  frame.Byte(0);
  return SendAndAdvance(frame);
}

uint8_t GOX40_SendGreenLightStatus() {
  Gox40FrameWriter frame(0x0D, GOX40_CommunicationSerialNo);
  frame.Byte(0x02);
  return SendAndAdvance(frame);
}

uint8_t VoiceKdxfTTS_Play(const char *text) {
  if (text == nullptr) text = "";
  // Measured only as far as a frame can carry, then cut between characters.
  const size_t n = Gbk_CutLength(text, strnlen(text, kGox40MaxSpeech + 1), kGox40MaxSpeech);
  Gox40FrameWriter frame(0x30, GOX40_CommunicationSerialNo);
  frame.Bytes(text, n);
  // A terminating zero follows the text, unless the frame is already full, in which case Bytes
  // drops it.
  frame.Byte(0);
  return SendAndAdvance(frame);
}

uint8_t VoiceBase_Play(uint16_t count, const uint8_t *clips) {
  // A null list is sent as an empty clip frame rather than skipped, and the list is capped at
  // kGox40MaxClips.
  if (clips == nullptr) count = 0;
  if (count > kGox40MaxClips) count = kGox40MaxClips;
  Debug_PrintInformation(3, "  VoiceBase_Play: *************播放的语音索引=");
  for (uint16_t i = 0; i < count; ++i) Debug_PrintInformation(3, "%d, ", clips[i]);
  Debug_PrintInformation(3, "\n");
  Gox40FrameWriter frame(0xA1, GOX40_CommunicationSerialNo);
  if (count > 0) frame.Bytes(clips, count);
  return SendAndAdvance(frame);
}

void GOX40_SetUpDisplayBoard() {
  constexpr char kPrefix[] = "  Parameter_InitializeDeviceVariableParameter: ";
  // Seven commands go out in this order, each taking one serial number.
  GOX40_SetDateTime();
  Debug_PrintInformation(4, "%sGOX40_SetDateTime()\n", kPrefix);
  GOX40_SendAdvertisement();
  Debug_PrintInformation(4, "%sGOX40_SendAdvertisement()\n", kPrefix);
  GOX40_SetRS485Address();
  Debug_PrintInformation(4, "%sGOX40_SetRS485Address()\n", kPrefix);
  GOX40_SetDisplayMode();
  Debug_PrintInformation(4, "%sGOX40_SetDisplayMode()\n", kPrefix);
  GOX40_SetVoiceMode();
  Debug_PrintInformation(4, "%sGOX40_SetVoiceMode()\n", kPrefix);
  GOX40_SetVoiceVolumeEtc();
  Debug_PrintInformation(4, "%sGOX40_SetVoiceVolumeEtc()\n", kPrefix);
  const uint8_t volume = pDeviceParameterDynamicInfo->ParaGOX40_VoiceVolume;
  GOX40_SetVoiceVolume(volume);
  Debug_PrintInformation(4, "%sGOX40_SetVoiceVolume(%d)\n", kPrefix, volume);
}

void GOX40_SendDisplayDateTime() {
  GOX40_SetDateTime();
  GOX40_SendGOX27Status();
}

// Returns the longest prefix, at most limit bytes, that does not split a two-byte character.
// Example: 'A', then a lead and its second byte, length 3, limit 2: 'A' takes step 1 to reach 1;
// the lead takes step 2, and 3 > 2 stops it, so the result is 1.
size_t Gbk_CutLength(const char *text, size_t length, size_t limit) {
  if (text == nullptr) return 0;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t at = 0;
  while (at < length) {
    // 0x81..0xFE leads a two-byte character; a lead without its second
    // byte counts alone.
    const size_t step = bytes[at] >= 0x81 && bytes[at] <= 0xFE && at + 1 < length ? 2 : 1;
    if (at + step > limit) break;
    at += step;
  }
  return at;
}

// Joins a, sep and b into out, skipping null pieces, and returns the bytes written before the
// zero. Nothing is written when capacity is 0. Since used never passes capacity - 1, room never
// goes negative.
size_t Gbk_BoundedJoin(char *out, size_t capacity, const char *a, const char *sep, const char *b) {
  if (out == nullptr || capacity == 0) return 0;
  size_t used = 0;
  for (const char *piece : {a, sep, b}) {
    if (piece == nullptr) continue;
    const size_t room = capacity - 1 - used;
    // Measuring up to room + 1 shows whether a piece is longer than room. Example: capacity 6 with
    // "abc", "," and "defg" gives "abc,d" and returns 5.
    const size_t length = strnlen(piece, room + 1);
    const size_t n = Gbk_CutLength(piece, length, room);
    memcpy(out + used, piece, n);
    used += n;
    // Once a piece is cut, what follows would read as if joined whole.
    if (n < length) break;
  }
  out[used] = '\0';
  return used;
}
