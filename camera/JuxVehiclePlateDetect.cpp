// exec-charset: GBK — plate texts and type names below are GBK on the device
//
// Reader side of the plate queue and the classification of the plates.
#include "JuxVehiclePlateDetect.h"

#include "JuxLoopWake.h"

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxParameter.h"

VehiclePlateQueueSlot VehiclePlateDetect_QueueBuffer[kVehiclePlateQueueSize];
std::atomic<uint16_t> VehiclePlateDetect_QueueWrite{0};
std::atomic<uint16_t> VehiclePlateDetect_QueueRead{0};

const char VehiclePlateType_DictionaryForShenZhen[128][128] = {
    "",  // 0
    "大型汽车黄底黑字",  // 1
    "小型汽车蓝底白字",  // 2
    "使馆汽车黑底白字、红使字",  // 3
    "领馆汽车黑底白字、红领字",  // 4
    "境外汽车黑底白/红字",  // 5
    "外籍汽车黑底白字",  // 6
    "普通摩托车黄底黑字",  // 7
    "轻便摩托车蓝底白字",  // 8
    "使馆摩托车黑底白字、红使字",  // 9
    "领馆摩托车黑底白字、红领字",  // 10
    "境外摩托车黑底白字",  // 11
    "外籍摩托车黑底白字",  // 12
    "低速车黄底黑字黑框线",  // 13
    "拖拉机黄底黑字",  // 14
    "挂车黄底黑字黑框线",  // 15
    "教练汽车黄底黑字黑框线",  // 16
    "教练摩托车黄底黑字黑框线",  // 17
    "试验汽车",  // 18
    "试验摩托车",  // 19
    "临时入境汽车白底红字黑临时入境",  // 20
    "临时入境摩托车白底红字黑临时入境",  // 21
    "临时行驶车白底黑字黑框线",  // 22
    "警用汽车",  // 23
    "警用摩托",  // 24
    "原农机号牌",  // 25
    "香港入出境车",  // 26
    "澳门入出境车",  // 27
    "", "", "",  // 28..30
    "武警号牌",  // 31
    "军队号牌",  // 32
    "", "", "", "", "", "", "", "",  // 33..40
    "无号牌",  // 41
    "假号牌",  // 42
    "挪用号牌",  // 43
    "", "", "", "", "", "", "",  // 44..50
    "大型新能源汽车号牌左侧黄色右侧绿色双拼色底黑字",  // 51
    "小型新能源汽车号牌渐变绿底黑字",  // 52
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // 53..98
    "其他号牌",  // 99
};

namespace {

constexpr uint8_t kNoPlateCode = 41;

uint16_t Next(uint16_t index) { return static_cast<uint16_t>((index + 1) % kVehiclePlateQueueSize); }

// Copies a slot; false when the writer was filling it during the copy (it
// has lapped the reader, and this entry is lost like the other waiting ones).
bool CopySlot(const VehiclePlateQueueSlot &slot, VehiclePlateEntry &out) {
  const uint32_t before = slot.sequence.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  unsigned char bytes[sizeof(VehiclePlateEntry)];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = slot.bytes[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != before) return false;
  std::memcpy(&out, bytes, sizeof out);
  return true;
}

// The plate as a NUL-terminated text for the byte-wise searches.
struct PlateText {
  char text[11];
  explicit PlateText(const unsigned char (&plate)[10]) {
    std::memcpy(text, plate, 10);
    text[10] = '\0';
  }
  bool Contains(const char *gbk) const { return std::strstr(text, gbk) != nullptr; }
  size_t Length() const { return std::strlen(text); }
};

bool IsNoPlate(const PlateText &p) {
  static const char *const kNoPlateTexts[] = {"无牌车", "_无_", "无车牌", "-"};
  if (p.Length() == 0) return true;
  for (const char *t : kNoPlateTexts) {
    if (std::strcmp(p.text, t) == 0) return true;
  }
  return false;
}

// The plate-type code of a plate that was read (first rule that applies).
uint8_t Classify(VehiclePlateEntry &e) {
  unsigned char *plate = e.ucVehiclePlateNumber;
  if (plate[2] == '0') {
    plate[2] = 'O';  // a police plate read with a zero
    return 23;
  }
  const PlateText p(e.ucVehiclePlateNumber);
  if (plate[2] == 'O' || plate[2] == 'o' || p.Contains("警")) return 23;
  if (p.Contains("使")) return 3;
  if (p.Contains("领")) return 4;
  if (p.Contains("学")) return 16;
  if (p.Contains("军")) return 32;
  if (std::strncmp(p.text, "WJ", 2) == 0) return 31;
  if (p.Length() <= 8) {
    switch (e.ucVehicleColor) {
      case 1:
        return 2;
      case 2:
        return 1;
      case 3:
        return 6;
      default:
        return 99;
    }
  }
  // New-energy plates are one character longer.
  return (plate[8] == 'D' || plate[8] == 'F') ? 51 : 52;
}

void LogTaken(const char *which, uint8_t result, const VehiclePlateEntry &e) {
  Debug_PrintInformation(2, "  VehiclePlateDetect_GetPlate: Vehicle plate %s detect %s, Plate=%.10s, Color=%d(%s)\n",
                         which, result == 1 ? "OK" : "Error", reinterpret_cast<const char *>(e.ucVehiclePlateNumber),
                         e.ucPlateType, VehiclePlateType_Name(e.ucPlateType));
}

}  // namespace

const char *VehiclePlateType_Name(unsigned code) {
  return code < 128 ? VehiclePlateType_DictionaryForShenZhen[code] : "";
}

void VehiclePlateDetect_QueuePut(const VehiclePlateEntry &entry) {
  const uint16_t write = VehiclePlateDetect_QueueWrite.load(std::memory_order_relaxed);
  VehiclePlateQueueSlot &slot = VehiclePlateDetect_QueueBuffer[write];
  const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  // The odd sequence is visible before any byte of the new entry.
  std::atomic_thread_fence(std::memory_order_release);
  unsigned char bytes[sizeof(VehiclePlateEntry)];
  std::memcpy(bytes, &entry, sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) slot.bytes[i].store(bytes[i], std::memory_order_relaxed);
  slot.sequence.store(sequence + 2, std::memory_order_release);
  // Only a whole entry is published.
  VehiclePlateDetect_QueueWrite.store(Next(write), std::memory_order_release);
  // The lane decides the plate in the step this wakes, not a tick later.
  Loop_Wake();
}

bool VehiclePlateDetect_OtherPlateWaiting(const unsigned char *plate) {
  // No reader fitted: the lane takes no plate, whatever waits.
  const tDeviceParameterDynamicInfoType *dyn = pDeviceParameterDynamicInfo;
  if (dyn == nullptr || (dyn->ExistFlag_CameraRS485 == 0 && dyn->ExistFlag_ReserveRS485 == 0)) return false;
  const uint16_t write = VehiclePlateDetect_QueueWrite.load(std::memory_order_acquire);
  for (uint16_t at = VehiclePlateDetect_QueueRead.load(std::memory_order_relaxed); at != write; at = Next(at)) {
    VehiclePlateEntry e;
    if (!CopySlot(VehiclePlateDetect_QueueBuffer[at], e)) return true;
    // The plate as VehiclePlateDetect_QianYi hands it out.
    if (IsNoPlate(PlateText(e.ucVehiclePlateNumber))) {
      std::memset(e.ucVehiclePlateNumber, 0, sizeof e.ucVehiclePlateNumber);
    } else {
      (void)Classify(e);
    }
    if (std::memcmp(e.ucVehiclePlateNumber, plate, sizeof e.ucVehiclePlateNumber) != 0) return true;
  }
  return false;
}

uint8_t VehiclePlateDetect_QianYi(VehiclePlateEntry *out) {
  const uint16_t read = VehiclePlateDetect_QueueRead.load(std::memory_order_relaxed);
  if (read == VehiclePlateDetect_QueueWrite.load(std::memory_order_acquire)) return 0;
  VehiclePlateEntry e;
  const bool whole = CopySlot(VehiclePlateDetect_QueueBuffer[read], e);
  VehiclePlateDetect_QueueRead.store(Next(read), std::memory_order_release);
  if (!whole) return 0;

  if (IsNoPlate(PlateText(e.ucVehiclePlateNumber))) {
    std::memset(e.ucVehiclePlateNumber, 0, sizeof e.ucVehiclePlateNumber);
    e.ucPlateType = kNoPlateCode;
    *out = e;
    return 2;
  }
  e.ucPlateType = Classify(e);
  *out = e;
  return 1;
}

uint8_t VehiclePlateDetect_GetPlate(VehiclePlateEntry *out) {
  const tDeviceParameterDynamicInfoType *dyn = pDeviceParameterDynamicInfo;
  if (dyn == nullptr) return 0;
  VehiclePlateEntry mainEntry{};
  VehiclePlateEntry auxEntry{};
  uint8_t m = 0;
  uint8_t a = 0;
  if (dyn->ExistFlag_CameraRS485 != 0) m = VehiclePlateDetect_QianYi(&mainEntry);
  if (dyn->ExistFlag_ReserveRS485 != 0) a = VehiclePlateDetect_QianYi(&auxEntry);

  if (pDeviceParameterRunningInfo != nullptr) {
    if (m != 0) pDeviceParameterRunningInfo->ParaCommunication_Status |= 0x100;
    if (a != 0) pDeviceParameterRunningInfo->ParaCommunication_Status |= 0x200;
  }
  if (m != 0) LogTaken("Main", m, mainEntry);
  if (a != 0) LogTaken("Aux", a, auxEntry);

  // A plate read wins over a no-plate result; with two plates the second
  // one rides along as the auxiliary plate.
  if (m == 0 && a == 0) return 0;
  if (a == 1 && m != 1) {
    *out = auxEntry;
    std::memcpy(out->ucVehiclePlateAuxNumber, auxEntry.ucVehiclePlateNumber, sizeof out->ucVehiclePlateAuxNumber);
    return 1;
  }
  if (m == 0) {  // only a no-plate result of the auxiliary reader
    *out = auxEntry;
    return 255;
  }
  *out = mainEntry;
  if (m == 1 && a == 1)
    std::memcpy(out->ucVehiclePlateAuxNumber, auxEntry.ucVehiclePlateNumber, sizeof out->ucVehiclePlateAuxNumber);
  return m == 1 ? 1 : 255;
}

uint8_t VehiclePlateDetect_WenTong() { return 0; }
uint8_t VehiclePlateDetect_XinLuWei() { return 0; }
uint8_t VehiclePlateDetect_ZhenShi() { return 0; }
