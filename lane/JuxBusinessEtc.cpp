// The ETC read wait and the plate comparison behind it, and the lane's side
// of the ETC driver's access.
#include "JuxBusinessEtc.h"

#include <cstring>

#include "JuxBusiness.h"
#include "JuxBusinessEvent.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"

namespace {

constexpr size_t kPlate = 10;
// Request code of the deduction-record upload.
constexpr uint8_t kDeductionUpload = 0x3D;

size_t PlateLength(const unsigned char *plate) { return strnlen(reinterpret_cast<const char *>(plate), kPlate); }

// The lead byte of a GBK province character.
bool Chinese(unsigned char first) { return first >= 0x80; }

uint8_t MatchResult(bool match) { return match ? 1 : 0; }

}  // namespace

uint8_t Is_Match_ETC_Plate(const unsigned char *a, const unsigned char *b) {
  const int la = static_cast<int>(PlateLength(a));
  const int lb = static_cast<int>(PlateLength(b));
  // An on-board unit without a plate says nothing about the vehicle (with
  // n = 0 every camera plate would count as matched, and be swapped for an
  // empty one).
  if (lb == 0) return 0;
  const int n = la < lb ? la : lb;

  // Position by position: one byte off, or only the province differs.
  int s = 0;
  for (int i = 0; i < n; ++i) s += a[i] == b[i];
  if (s >= n - 1) return 1;
  const bool aChinese = Chinese(a[0]);
  const bool bChinese = Chinese(b[0]);
  if (s == n - 2 && aChinese && bChinese && a[0] != b[0]) return 1;

  // Shifted: a province character one of them lacks, or one character more
  // or less at the front of the number.
  if (!aChinese && bChinese) {
    s = 0;
    for (int i = 0; i < n; ++i) s += i + 2 < lb && a[i] == b[i + 2];
    return MatchResult(s >= n - 2);
  }
  if (aChinese && !bChinese) {
    s = 0;
    for (int i = 2; i < n; ++i) s += a[i] == b[i - 2];
    return MatchResult(s >= n - 2);
  }
  if (!aChinese && !bChinese) {
    s = 0;
    for (int i = 1; i < n; ++i) s += a[i] == b[i - 1];
    if (s >= n - 1) return 1;
    s = 0;
    for (int i = 0; i < n; ++i) s += i + 1 < lb && a[i] == b[i + 1];
    return MatchResult(s >= n - 1);
  }
  // Both with a province character (two bytes) and the letter behind it.
  int s0 = 0;
  for (int i = 0; i < 3; ++i) s0 += a[i] == b[i];
  s = s0;
  for (int i = 4; i < n; ++i) s += a[i] == b[i - 1];
  if (s >= n - 1) return 1;
  s = s0;
  for (int i = 3; i < n; ++i) s += i + 1 < lb && a[i] == b[i + 1];
  return MatchResult(s >= n - 1);
}

uint8_t Check_ETC_ReadResult(char * /*buffer*/, uint8_t idle, uint8_t plateState, uint8_t ownState) {
  BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const BusinessFlowSources &etc = Business_FlowSources();
  const uint8_t state = etc.EtcState();

  if (state == ETC_STATE_READING) {
    if (pDeviceParameterDynamicInfo->ExistFlag_GroundSenseOne != 0 && Business_LoopOnePresent() == 0) {
      // The vehicle went away while the unit was reading.
      b.ucSubStatus = 0;
      b.ucStatus = idle;
      return 1;
    }
    return 0;
  }

  VehiclePlateEntry &v = b.tVehicle.tPlate;
  if (state == ETC_STATE_READ_OK) {
    const bool withoutPlate = ownState == BUSINESS_FLOW_STATUS_IN_NONE_PLATE ||
                              ownState == BUSINESS_FLOW_STATUS_OUT_NONE_PLATE;
    uint8_t next = plateState;
    if (PlateLength(v.ucVehiclePlateAuxNumber) == 0) {
      // A read without a plate: decided as the vehicle came.
      next = ownState;
    } else if (withoutPlate) {
      memcpy(v.ucVehiclePlateNumber, v.ucVehiclePlateAuxNumber, kPlate);
      v.ucVehiclePlateAuxNumber[0] = 0;
      v.ucEtcMatch = 1;
    } else if (memcmp(v.ucVehiclePlateNumber, v.ucVehiclePlateAuxNumber, kPlate) == 0) {
      v.ucEtcMatch = 1;
    } else if (Is_Match_ETC_Plate(v.ucVehiclePlateNumber, v.ucVehiclePlateAuxNumber) == 1) {
      unsigned char camera[kPlate];
      memcpy(camera, v.ucVehiclePlateNumber, kPlate);
      memcpy(v.ucVehiclePlateNumber, v.ucVehiclePlateAuxNumber, kPlate);
      memcpy(v.ucVehiclePlateAuxNumber, camera, kPlate);
      v.ucEtcMatch = 1;
    }
    b.ucSubStatus = 0;
    b.ucStatus = next;
    etc.SetEtcState(ETC_STATE_IDLE);
    return 1;
  }

  if (state == ETC_STATE_READ_FAILED || state == ETC_STATE_READ_TIMEOUT || state == ETC_STATE_NONE) {
    b.ucSubStatus = 0;
    b.ucStatus = ownState;
    // The unit was removed during the wait (0): there is still none, and a
    // 1 here would send every later vehicle into a read no driver makes.
    if (state != ETC_STATE_NONE) etc.SetEtcState(ETC_STATE_IDLE);
    return 1;
  }
  return 0;  // still pending, or a deduction in hand
}

uint8_t Business_HandleEtcWait() {
  char buffer[32];
  switch (pBusinessFlowInfo->ucStatus) {
    case BUSINESS_FLOW_STATUS_IN_ETC_PLATE:
      return Check_ETC_ReadResult(buffer, BUSINESS_FLOW_STATUS_IN_IDLE, BUSINESS_FLOW_STATUS_IN_GET_PLATE,
                                  BUSINESS_FLOW_STATUS_IN_GET_PLATE);
    case BUSINESS_FLOW_STATUS_IN_ETC_NONE_PLATE:
      return Check_ETC_ReadResult(buffer, BUSINESS_FLOW_STATUS_IN_IDLE, BUSINESS_FLOW_STATUS_IN_GET_PLATE,
                                  BUSINESS_FLOW_STATUS_IN_NONE_PLATE);
    case BUSINESS_FLOW_STATUS_OUT_ETC_PLATE:
      return Check_ETC_ReadResult(buffer, BUSINESS_FLOW_STATUS_OUT_IDLE, BUSINESS_FLOW_STATUS_OUT_GET_PLATE,
                                  BUSINESS_FLOW_STATUS_OUT_GET_PLATE);
    case BUSINESS_FLOW_STATUS_OUT_ETC_NONE_PLATE:
      return Check_ETC_ReadResult(buffer, BUSINESS_FLOW_STATUS_OUT_IDLE, BUSINESS_FLOW_STATUS_OUT_GET_PLATE,
                                  BUSINESS_FLOW_STATUS_OUT_NONE_PLATE);
    default:
      return 0;
  }
}

// ---- the ETC driver's view of the lane -------------------------------------------

namespace {

VehiclePlateEntry *CurrentVehicle() { return &pBusinessFlowInfo->tVehicle.tPlate; }

void PaymentOrder(EtcDeductionOrder *order) {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const BusinessPaymentNotice &n = b.tPaymentNotice;
  memcpy(order->ucVehiclePlateNumber, n.ucVehiclePlateNumber, kPlate);
  order->ucPlateType = n.ucReserved;
  order->Minutes = n.Minutes;
  order->ParkingFee = n.ParkingFee;
  order->RealFee = n.RealFee;
  order->Discount = n.Discount;
  order->Payed = n.Payed;
  order->ucPayMethod = n.ucPayMethod;
  order->ulExitTime = b.ulNoticeCaptureTime;
  order->ucRecordType = b.ucNoticeVirtualFlag;
}

bool PostDeductionUpload() { return Business_PostUpload(kDeductionUpload) != nullptr; }

// The exit payment states in which a deduction by the unit lets the vehicle
// out (0xCA, a vehicle without plate, is paid by the card reader only), for
// the notice the deduction was made for.
bool AwaitsPayment(const EtcDeductionOrder &order) {
  const BusinessFlowInfoType &b = *pBusinessFlowInfo;
  const bool paying = b.ucStatus == BUSINESS_FLOW_STATUS_OUT_PAY_LONG || b.ucStatus == BUSINESS_FLOW_STATUS_OUT_PAY ||
                      b.ucStatus == BUSINESS_FLOW_STATUS_VIRTUAL_PAY;
  return paying && memcmp(b.tPaymentNotice.ucVehiclePlateNumber, order.ucVehiclePlateNumber, kPlate) == 0 &&
         b.ulNoticeCaptureTime == order.ulExitTime;
}

constexpr EtcLaneAccess kLaneAccess{CurrentVehicle, PaymentOrder, PostDeductionUpload, AwaitsPayment};

}  // namespace

const EtcLaneAccess &Business_EtcLaneAccess() { return kLaneAccess; }
