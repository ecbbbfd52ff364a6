// The ETC record, the installation of the unit driver and the forwarding of
// the main loop's step and the tick's second to it.
#include "JuxETC.h"

#include <cstring>

#include "BfPublicForLinux.h"
#include "JuxDriverTable.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"

PayByETCStatusType PayByETCStatus;
PayByETCStatusType *pPayByETCStatus = &PayByETCStatus;

namespace {

static_assert(std::atomic<uint8_t>::is_always_lock_free, "the tick reads the ETC state in a signal handler");
static_assert(std::atomic<uint16_t>::is_always_lock_free, "the tick decrements the ETC countdown");

struct EtcUnitDriver {
  uint8_t type;
  const EtcDriverTable *table;
  const char *installedLog;
};

// The unit drivers of this program, by ETC_DeviceType: each unit module's
// table is declared in JuxETC.h. A type without a row here has no driver.
constexpr EtcUnitDriver kEtcUnits[] = {
    // The MingChuang road-side unit (JuxETCMingChuang).
    {ETC_DEVICE_TYPE_MINGCHUANG, &MingChuang_DriverTable, "  MingChuang_Init!\n"},

    // The WanJi HTTP unit (JuxETCWanJi).
    {ETC_DEVICE_TYPE_WANJI, &WanJi_DriverTable, "  WanJi_Init!\n"},
};
constexpr int kUnitCount = sizeof kEtcUnits / sizeof kEtcUnits[0];

// Tests put a fake driver in place of a unit's own.
const EtcDriverTable *g_replaced[kUnitCount] = {};
bool g_isReplaced[kUnitCount] = {};

const EtcUnitDriver *FindUnit(uint8_t type, const EtcDriverTable **table) {
  for (int i = 0; i < kUnitCount; ++i) {
    if (kEtcUnits[i].type != type) continue;
    *table = g_isReplaced[i] ? g_replaced[i] : kEtcUnits[i].table;
    return &kEtcUnits[i];
  }
  *table = nullptr;
  return nullptr;
}

// ---- the lane as the drivers see it -----------------------------------------

VehiclePlateEntry g_scratchVehicle;
const EtcLaneAccess *g_lane = nullptr;
bool g_handOffClosed = false;

// The configured address as the record keeps it: at most 31 bytes, cut at
// the first NUL, terminated (ETC_IP is a 32-byte field that need not be).
void ConfiguredAddress(char (&out)[32]) {
  const char *ip = pDeviceParameterDynamicInfo->ETC_IP;
  const size_t n = strnlen(ip, sizeof out - 1);
  memcpy(out, ip, n);
  out[n] = '\0';
}

// Zeroes everything but the state byte, which the caller has set to 0
// already (the tick must never find a half-cleared table behind a non-zero
// state).
void ClearRecord(PayByETCStatusType &r) {
  r.Driver = EtcDriverTable{};
  r.DeviceType = 0;
  memset(r.DeviceIP, 0, sizeof r.DeviceIP);
  r.DevicePort = 0;
  r.ucReceiveStatus = 0;
  memset(r.ucReceiveBuffer, 0, sizeof r.ucReceiveBuffer);
  r.usReceiveCount = 0;
  r.ucSendFlag = 0;
  memset(r.ucTransmitBuffer, 0, sizeof r.ucTransmitBuffer);
  r.usTransmitLength = 0;
  r.usTimeOut.store(0, std::memory_order_relaxed);
}

void SetStatusBits(bool configured) {
  uint16_t &status = pDeviceParameterRunningInfo->ParaCommunication_Status;
  const uint16_t bits = ETC_STATUS_CONFIGURED | ETC_STATUS_LINK_DOWN;
  status = static_cast<uint16_t>(configured ? (status | bits) : (status & ~bits));
}

}  // namespace

void ETC_InitializeRecord() {
  pPayByETCStatus = &PayByETCStatus;
  g_handOffClosed = false;
  PayByETCStatus.ucStatus.store(ETC_STATE_NONE, std::memory_order_seq_cst);
  ClearRecord(PayByETCStatus);
}

void ETC_Init() {
  PayByETCStatusType &r = *pPayByETCStatus;
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  char address[32];
  ConfiguredAddress(address);

  Debug_PrintInformation(4, "  pDeviceParameterDynamicInfo->ETC_DeviceType:%d\n", d.ETC_DeviceType);
  Debug_PrintInformation(4, "  pPayByETCStatus->DeviceType:%d\n", r.DeviceType);
  Debug_PrintInformation(4, "  pDeviceParameterDynamicInfo->ETC_IP:%s\n", address);
  Debug_PrintInformation(4, "  pPayByETCStatus->DeviceIP:%s\n", r.DeviceIP);
  Debug_PrintInformation(4, "  pDeviceParameterDynamicInfo->ETC_Port:%d\n", d.ETC_Port);
  Debug_PrintInformation(4, "  pPayByETCStatus->DevicePort:%d\n", r.DevicePort);

  // The same unit: only its settings may have changed.
  if (d.ETC_DeviceType == r.DeviceType && strcmp(address, r.DeviceIP) == 0 && d.ETC_Port == r.DevicePort) {
    jux::driver::Call(r.Driver.Config);
    return;
  }

  Debug_PrintInformation(4, "  ETC_Init\n");
  if (r.DeviceType != ETC_DEVICE_TYPE_NONE) {
    // State 0 before anything is torn down: the tick and the main loop call
    // a driver only behind a non-zero state.
    r.ucStatus.store(ETC_STATE_NONE, std::memory_order_seq_cst);
    jux::driver::Call(r.Driver.Destroy);
    ClearRecord(r);
    g_handOffClosed = false;
    Debug_PrintInformation(3, "  ETC_destroy!\n");
  }

  if (d.ETC_DeviceType == ETC_DEVICE_TYPE_NONE) {
    r.ucStatus.store(ETC_STATE_NONE, std::memory_order_seq_cst);
    SetStatusBits(false);
    Debug_PrintInformation(3, " No ETC!\n");
    return;
  }

  const EtcDriverTable *table = nullptr;
  const EtcUnitDriver *unit = FindUnit(d.ETC_DeviceType, &table);
  SetStatusBits(true);
  if (unit == nullptr || table == nullptr) {
    // No driver: no unit, so the lane never waits for a read that no one
    // would make.
    Debug_PrintInformation(2, "  Unknown ETC DeviceType: 0x%2x!\n", d.ETC_DeviceType);
    return;
  }
  r.DeviceType = d.ETC_DeviceType;
  r.Driver = *table;
  memcpy(r.DeviceIP, address, sizeof r.DeviceIP);
  r.DevicePort = d.ETC_Port;
  r.usTimeOut.store(0, std::memory_order_relaxed);
  // The table is in place before the state says so.
  r.ucStatus.store(ETC_STATE_IDLE, std::memory_order_seq_cst);
  jux::driver::Call(r.Driver.Init);
  Debug_PrintInformation(3, "%s", unit->installedLog);
}

void ETC_DealProcess() {
  PayByETCStatusType &r = *pPayByETCStatus;
  if (r.ucStatus.load(std::memory_order_acquire) == ETC_STATE_NONE) return;
  // No money is taken that could not be recorded: while the deduction table
  // cannot take a row (a full card, a kept row not yet stored) a requested
  // deduction fails before the unit is asked, whichever unit it is.
  if (r.ucStatus.load(std::memory_order_acquire) == ETC_STATE_DEDUCT_REQUEST && !PayByCardRecord_CanAddRecord()) {
    Debug_PrintInformation(2, "  ETC_DealProcess: deduction refused, the deduction table cannot store it now\n");
    ETC_SetState(ETC_STATE_DEDUCT_FAILED);
  }
  jux::driver::Call(r.Driver.DealProcess);
}

void ETC_DecTimeout() {
  PayByETCStatusType *r = pPayByETCStatus;
  if (r == nullptr || r->ucStatus.load(std::memory_order_acquire) == ETC_STATE_NONE) return;
  // The main thread writes the entry only while the state is 0; one
  // indivisible load of the pointer all the same.
  void (*entry)() = __atomic_load_n(&r->Driver.DecTimeout, __ATOMIC_ACQUIRE);
  jux::driver::Call(entry);
}

void ETC_SetUnitDriver(uint8_t type, const EtcDriverTable *table) {
  for (int i = 0; i < kUnitCount; ++i) {
    if (kEtcUnits[i].type != type) continue;
    g_replaced[i] = table;
    g_isReplaced[i] = table != nullptr;
  }
}

void ETC_SetLaneAccess(const EtcLaneAccess *access) { g_lane = access; }

void ETC_SetHandOffClosed(bool closed) { g_handOffClosed = closed; }

bool ETC_HandOffOpen() { return !g_handOffClosed || ETC_State() == ETC_STATE_NONE; }

VehiclePlateEntry *ETC_Vehicle() {
  if (g_lane != nullptr && g_lane->Vehicle != nullptr) return g_lane->Vehicle();
  return &g_scratchVehicle;
}

void ETC_DeductionOrder(EtcDeductionOrder *order) {
  *order = EtcDeductionOrder{};
  if (g_lane != nullptr && g_lane->DeductionOrder != nullptr) g_lane->DeductionOrder(order);
}

bool ETC_PostDeductionUpload() {
  return g_lane != nullptr && g_lane->PostDeductionUpload != nullptr && g_lane->PostDeductionUpload();
}

bool ETC_VehicleAwaits(const EtcDeductionOrder &order) {
  return g_lane != nullptr && g_lane->AwaitsPayment != nullptr && g_lane->AwaitsPayment(order);
}

DevicePaymentOrder ETC_PaymentOrderOf(const EtcDeductionOrder &order) {
  DevicePaymentOrder o{};
  memcpy(o.ucVehiclePlateNumber, order.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber);
  o.ucPlateType = order.ucPlateType;
  o.Minutes = order.Minutes;
  o.ParkingFee = order.ParkingFee;
  o.RealFee = order.RealFee;
  o.Discount = order.Discount;
  o.Payed = order.Payed;
  o.ulCaptureTime = order.ulExitTime;
  o.ucRecordType = order.ucRecordType;
  return o;
}

void ETC_DeductionRecordOf(const EtcDeductionOrder &order, unsigned char deductType, PayByCardRecordEntry *entry) {
  *entry = PayByCardRecordEntry{};
  memcpy(entry->ucVehiclePlateNumber, order.ucVehiclePlateNumber, sizeof entry->ucVehiclePlateNumber);
  entry->ulDateTime = order.ulExitTime;
  entry->PlateType = order.ucPlateType;
  entry->Minutes = order.Minutes;
  entry->ParkingFee = order.ParkingFee;
  entry->RealFee = order.RealFee;
  entry->Discount = order.Discount;
  entry->Payed = order.Payed;
  entry->DeductType = deductType;
  entry->InfoVersion = 1;
  entry->RecordType = order.ucRecordType;
}

void ETC_KeepSettledCharge(uint8_t device, uint32_t askedAt, const EtcDeductionOrder &order) {
  SettledCharge charge{};
  charge.ucDevice = device;
  charge.ulChargedAt = askedAt;
  charge.tOrder = ETC_PaymentOrderOf(order);
  Payment_KeepSettledCharge(charge);
}

void ETC_SetOrder(BfIniBatch &batch, const char *section, const EtcDeductionOrder &order) {
  jux::payment::SetOrder(batch, section, ETC_PaymentOrderOf(order));
  jux::payment::SetNumber(batch, section, "PayMethod", order.ucPayMethod);
}

bool ETC_GetOrder(const char *section, EtcDeductionOrder *order) {
  DevicePaymentOrder o{};
  uint32_t method = 0;
  if (!jux::payment::GetOrder(section, &o) || !jux::payment::GetNumber(section, "PayMethod", 0xFF, &method)) {
    return false;
  }
  EtcDeductionOrder e{};
  memcpy(e.ucVehiclePlateNumber, o.ucVehiclePlateNumber, sizeof e.ucVehiclePlateNumber);
  e.ucPlateType = o.ucPlateType;
  e.Minutes = o.Minutes;
  e.ParkingFee = o.ParkingFee;
  e.RealFee = o.RealFee;
  e.Discount = o.Discount;
  e.Payed = o.Payed;
  e.ucPayMethod = static_cast<uint8_t>(method);
  e.ulExitTime = o.ulCaptureTime;
  e.ucRecordType = o.ucRecordType;
  *order = e;
  return true;
}
