// exec-charset: GBK — the log lines and the parking-time words below are GBK on the device
//
// The WanJi ETC unit driver: requests built and replies read with cJSON,
// texts converted between GBK and UTF-8 with iconv at the JSON boundary.
#include "JuxETCWanJi.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"

const EtcDriverTable WanJi_DriverTable{WanJi_Init, WanJi_DealProcess, WanJi_DecTimeout, WanJi_Destroy, WanJi_Config};

namespace {

constexpr int kDefaultPort = 4000;
char g_deviceUrl[100];

// The lane's texts are GBK (of which GB2312 is the common part); the unit
// speaks UTF-8.
constexpr char kLaneCharset[] = "GBK";
constexpr char kUnitCharset[] = "UTF-8";

// Converts in[0, length) from one character set to another into out (room
// bytes, cleared first, always terminated). -1 when the converter cannot be
// opened or the text does not convert whole; what did convert stays.
int code_convert(const char *from, const char *to, const char *in, size_t length, char *out, size_t room) {
  memset(out, 0, room);
  if (room == 0) return -1;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char *src = const_cast<char *>(in);
  size_t left = length;
  char *dst = out;
  size_t space = room - 1;  // the terminator stays
  const size_t rc = iconv(cd, &src, &left, &dst, &space);
  iconv_close(cd);
  return rc == static_cast<size_t>(-1) ? -1 : 0;
}

// A parameter identity field: up to its first NUL, at most 15 bytes.
size_t IdentityLength(const char *field) { return strnlen(field, 15); }

struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
struct TextDeleter {
  void operator()(char *t) const { cJSON_free(t); }
};

// Prints the object without blanks into out; its length, or 0 (out empty)
// when it does not fit or cJSON ran out of memory.
size_t PrintInto(const cJSON *object, char *out, size_t room) {
  if (room == 0) return 0;
  out[0] = 0;
  std::unique_ptr<char, TextDeleter> text(cJSON_PrintUnformatted(object));
  if (!text) return 0;
  const size_t n = strlen(text.get());
  if (n + 1 > room) return 0;
  memcpy(out, text.get(), n + 1);
  return n;
}

// A reply field as text: empty when missing or not a text.
const char *readString(const cJSON *reply, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(reply, key);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

// A reply field as a number: 0 when missing or not a number.
int readInt(const cJSON *reply, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(reply, key);
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

// The digit a one-character code text starts with; 0 for anything else.
uint8_t DigitOf(const char *text) { return text[0] >= '0' && text[0] <= '9' ? static_cast<uint8_t>(text[0] - '0') : 0; }

// The decimal number a balance text holds, clamped to the field's range.
uint32_t BalanceOf(const char *text) {
  const long long v = strtoll(text, nullptr, 10);
  if (v < 0) return 0;
  return v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Parses a reply and classifies its rCode. object receives the parsed reply.
WanJiOutcome Classify(const char *body, size_t length, Json *object, char (&code)[64], size_t *errorAt) {
  const char *end = nullptr;
  object->reset(cJSON_ParseWithLengthOpts(body, length, &end, 0));
  if (!*object || !cJSON_IsObject(object->get())) {
    *errorAt = end != nullptr && end >= body ? static_cast<size_t>(end - body) : 0;
    if (*errorAt > length) *errorAt = length;
    object->reset();
    return WanJiOutcome::kNotJson;
  }
  const cJSON *rCode = cJSON_GetObjectItemCaseSensitive(object->get(), "rCode");
  if (!cJSON_IsString(rCode) || rCode->valuestring == nullptr) return WanJiOutcome::kNoCode;
  snprintf(code, sizeof code, "%s", rCode->valuestring);
  return strncmp(rCode->valuestring, "0000", 4) == 0 ? WanJiOutcome::kOk : WanJiOutcome::kRefused;
}

PayByETCStatusType &Record() { return *pPayByETCStatus; }

// The reply body of the last exchange, read whole (a zero after it).
unsigned char g_reply[kWanJiReplyLimit + 1];
size_t g_replyCount = 0;

// A deduction whose answer has not come: the unit may have charged the card.
// It keeps its own copy of the order and the request as first sent, so that
// every repeat is the same transaction at the unit (the same paySerialNo) and
// the record says what the unit was asked for, whatever notices came since.
struct OpenDeduction {
  bool active = false;
  bool reached = false;    // one of its requests reached the unit
  bool ownsState = false;  // the ETC state 33 is this deduction's
  bool restored = false;   // taken up from the settings file at start
  EtcDeductionOrder order{};
  char txNo[kWanJiTxNoSize] = {};
  std::string body;
  uint16_t pause = 0;  // seconds before the next repeat, once one is due
  uint32_t askedAt = 0;  // device clock of its first request
};
OpenDeduction g_open;

// The saved deduction is cleared once the lane has taken its success (the
// vehicle let out): until then a kill leaves it to be settled again.
bool g_clearOnceTaken = false;

// ---- the deduction in flight in the settings file ----------------------------

// Saved (one synced rewrite) before its first request goes out, cleared
// once settled: a restart in between takes it up and asks the unit again
// under the same paySerialNo. (Keys: none is the start of another.)
constexpr char kInFlightSection[] = "Http Deduction In Flight";

bool SaveInFlight(const OpenDeduction &d) {
  BfIniBatch batch;
  batch.Set(kInFlightSection, "InFlight", "1");
  std::string hex(2 * sizeof d.txNo + 1, '\0');
  jux::payment::PutHex(hex.data(), reinterpret_cast<const uint8_t *>(d.txNo), strnlen(d.txNo, sizeof d.txNo));
  batch.Set(kInFlightSection, "TxNo", hex.c_str());
  hex.assign(2 * d.body.size() + 1, '\0');
  jux::payment::PutHex(hex.data(), reinterpret_cast<const uint8_t *>(d.body.data()), d.body.size());
  batch.Set(kInFlightSection, "Request", hex.c_str());
  jux::payment::SetNumber(batch, kInFlightSection, "AskedAt", d.askedAt);
  ETC_SetOrder(batch, kInFlightSection, d.order);
  return jux::payment::Commit(batch);
}

bool LoadInFlight(OpenDeduction *d) {
  uint32_t v = 0;
  if (!jux::payment::GetNumber(kInFlightSection, "InFlight", 1, &v) || v != 1) return false;
  OpenDeduction o;
  char tx[2 * kWanJiTxNoSize + 1] = {};
  static char body[2 * kEtcBufferSize + 1];
  memset(body, 0, sizeof body);
  const bool read = BF_IniReadProfileString(kInFlightSection, "TxNo", tx, sizeof tx, nullptr,
                                            PayByCard_ParameterFileName) == 1 &&
                    BF_IniReadProfileString(kInFlightSection, "Request", body, sizeof body, nullptr,
                                            PayByCard_ParameterFileName) == 1;
  const size_t txBytes = strlen(tx) / 2;
  const size_t bodyBytes = strlen(body) / 2;
  std::string request(bodyBytes, '\0');
  const bool ok = read && txBytes > 0 && txBytes < sizeof o.txNo && bodyBytes > 0 && bodyBytes < kEtcBufferSize &&
                  jux::payment::GetHex(tx, reinterpret_cast<uint8_t *>(o.txNo), txBytes) &&
                  jux::payment::GetHex(body, reinterpret_cast<uint8_t *>(request.data()), bodyBytes) &&
                  jux::payment::GetNumber(kInFlightSection, "AskedAt", UINT32_MAX, &o.askedAt) &&
                  ETC_GetOrder(kInFlightSection, &o.order);
  if (!ok) {
    Debug_PrintInformation(2, "  WanJi_Init: saved deduction unreadable, for reconciliation\n");
    return false;
  }
  o.body = std::move(request);
  *d = std::move(o);
  return true;
}

void ClearInFlight() {
  g_clearOnceTaken = false;
  if (BF_IniWriteProfileString(kInFlightSection, "InFlight", "0", PayByCard_ParameterFileName,
                               jux::io::kRecordFileMode) != 1) {
    Debug_PrintInformation(2, "  WanJi DealTalking: saved deduction %s not cleared\n", g_open.txNo);
  }
}

// The deduction for reconciliation: its paySerialNo, plate and amount.
void LogForReconciliation(const OpenDeduction &d, const char *what) {
  Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s %s: plate %.10s, %u fen, for reconciliation\n",
                         d.txNo, what, reinterpret_cast<const char *>(d.order.ucVehiclePlateNumber),
                         static_cast<unsigned>(d.order.RealFee) * 10u);
}

// Empties both buffers before a new exchange.
void ClearBuffers() {
  PayByETCStatusType &r = Record();
  g_replyCount = 0;
  g_reply[0] = 0;
  memset(r.ucTransmitBuffer, 0, sizeof r.ucTransmitBuffer);
  r.usTransmitLength = 0;
}

WanJiExchange post(long seconds) {
  PayByETCStatusType &r = Record();
  return WanJi_Post(g_deviceUrl, reinterpret_cast<const char *>(r.ucTransmitBuffer), r.usTransmitLength, seconds,
                    g_reply, sizeof g_reply, &g_replyCount);
}

const char *ReplyText() { return reinterpret_cast<const char *>(g_reply); }

void ReadOnBoardUnit() {
  PayByETCStatusType &r = Record();
  Debug_PrintInformation(4, "  WanJi_DealProcess: Read OBU!\n");
  ClearBuffers();
  ETC_SetState(ETC_STATE_READING);
  r.usTransmitLength = static_cast<uint16_t>(WanJi_ReadBody(pDeviceParameterDynamicInfo->ETC_LaneId,
                                                            reinterpret_cast<char *>(r.ucTransmitBuffer),
                                                            sizeof r.ucTransmitBuffer));
  if (post(kWanJiReadSeconds).code != 0) {
    Debug_PrintInformation(4, "  WanJi DealTalking: 读车牌失败，可能超时或者连接失败\n");
    ETC_SetState(ETC_STATE_READ_TIMEOUT);
    return;
  }
  const WanJiReadReply reply = WanJi_ParseReadReply(ReplyText(), g_replyCount);
  switch (reply.outcome) {
    case WanJiOutcome::kNotJson:
      Debug_PrintInformation(2, "  WanJi DealTalking:Read Error before: %s\n", ReplyText() + reply.errorAt);
      ETC_SetState(ETC_STATE_READ_FAILED);
      return;
    case WanJiOutcome::kNoCode:
      Debug_PrintInformation(4, "  WanJi DealTalking: 读车牌失败，返回:%s\n", "无rCode");
      ETC_SetState(ETC_STATE_READ_FAILED);
      return;
    case WanJiOutcome::kRefused:
      Debug_PrintInformation(4, "  WanJi DealTalking: 读车牌失败，返回:%s\n", reply.code);
      ETC_SetState(ETC_STATE_READ_FAILED);
      return;
    case WanJiOutcome::kOk:
      break;
  }
  VehiclePlateEntry &v = *ETC_Vehicle();
  memcpy(v.ucVehiclePlateAuxNumber, reply.plate, sizeof v.ucVehiclePlateAuxNumber);
  v.ucObuPlateColor = reply.plateColor;
  v.ucObuPlateType = reply.plateType;
  v.ulBalance = reply.balance;
  v.ucEtcMatch = 2;
  Debug_PrintInformation(3, "  WanJi DealTalking: 读车牌成功，车牌:%.10s, 车牌类型:%2x, 车牌颜色:%2x, 余额:%d\n",
                         reinterpret_cast<const char *>(reply.plate), reply.plateType, reply.plateColor,
                         static_cast<int>(reply.balance));
  ETC_SetState(ETC_STATE_READ_OK);
}

// The deduction record of an order, as the table holds it.
PayByCardRecordEntry RecordOf(const EtcDeductionOrder &order) {
  PayByCardRecordEntry e;
  ETC_DeductionRecordOf(order, 3, &e);
  return e;
}

// Money the unit took whose vehicle is not let out on it now: kept with its
// order, so that its vehicle is let out on the server's next notice instead
// of paying again.
void KeepSettled(const OpenDeduction &d) { ETC_KeepSettledCharge(kSettledByHttpUnit, d.askedAt, d.order); }

// The state a deduction's answer leaves: its own 33 becomes the outcome. A
// success for a deduction that no longer holds the state (the lane stopped
// waiting, or moved on) lets its vehicle out only while that vehicle still
// waits to pay; otherwise its record alone tells of it.
void Finish(uint8_t outcome) {
  const uint8_t state = ETC_State();
  const bool owned = g_open.ownsState && state == ETC_STATE_DEDUCTING;
  g_open.active = false;
  g_open.ownsState = false;
  const bool paid = outcome == ETC_STATE_DEDUCT_OK;
  if (owned) {
    ETC_SetState(outcome);
  } else if (paid && (state == ETC_STATE_IDLE || state == ETC_STATE_DEDUCT_TIMEOUT) &&
             ETC_VehicleAwaits(g_open.order)) {
    Debug_PrintInformation(3, "  WanJi DealTalking: late deduction %s, the vehicle is let out\n", g_open.txNo);
    ETC_SetState(ETC_STATE_DEDUCT_OK);
  } else {
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s ended (%d) while the ETC state is %02x\n",
                           g_open.txNo, outcome, state);
    if (paid) {
      // Nobody waits for it now.
      KeepSettled(g_open);
      ClearInFlight();
      return;
    }
  }
  // A success is cleared from the file once the lane has let its vehicle
  // out; anything else at once.
  if (paid) {
    g_clearOnceTaken = true;
  } else {
    ClearInFlight();
  }
}

void StoreDeduction(const WanJiDeductReply &reply) {
  const EtcDeductionOrder &order = g_open.order;
  // The unit's own amount is for the record; the lane goes by rCode.
  const unsigned asked = static_cast<unsigned>(order.RealFee) * 10u;
  if (!reply.hasTransAmount) {
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s succeeded without transAmount, %u fen asked\n",
                           g_open.txNo, asked);
  } else if (reply.transAmount < 0 || static_cast<unsigned>(reply.transAmount) != asked) {
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s took transAmount %d, %u fen asked\n", g_open.txNo,
                           reply.transAmount, asked);
  }
  PayByCardRecordEntry entry = RecordOf(order);
  memcpy(entry.DeductInfo, reply.deductInfo, sizeof entry.DeductInfo);
  entry.UploadJUXFlag = 0;
  entry.UploadCardFlag = 1;  // the unit needs no confirmation
  if (g_open.restored && PayByCardRecord_FindDeduction(&entry) == 0) {
    // Recorded before the restart that came before the saved deduction was
    // cleared: the unit charged once, and once it is recorded.
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s recorded already\n", g_open.txNo);
    return;
  }
  PayByCardRecord_AddRecordOrKeep(&entry);
  Debug_PrintInformation(3, "  WanJi DealTalking: 增加扣款记录，使用数量=%d, 空闲数量=%d\n", usPayByCardRecordUseCount,
                         usPayByCardRecordFreeCount);
  ETC_PostDeductionUpload();
}

// One exchange of the open deduction, its request exactly as first sent.
void Ask() {
  PayByETCStatusType &r = Record();
  ClearBuffers();
  const size_t n = g_open.body.size() < sizeof r.ucTransmitBuffer ? g_open.body.size() : 0;
  memcpy(r.ucTransmitBuffer, g_open.body.data(), n);
  r.usTransmitLength = static_cast<uint16_t>(n);
  // A request of this deduction reached the unit before: the unit may have
  // charged the card under its paySerialNo.
  const bool askedAgain = g_open.reached;
  const WanJiExchange exchange = post(kWanJiDeductSeconds);
  if (exchange.code != 0) {
    g_open.reached = g_open.reached || exchange.reached;
    if (!g_open.reached) {
      // Nothing reached the unit: nothing was charged.
      Debug_PrintInformation(4, "  WanJi DealTalking: 扣费失败，可能超时或者连接失败\n");
      Finish(ETC_STATE_DEDUCT_TIMEOUT);
      return;
    }
    // The unit may have charged the card: the same request goes again
    // later, and its answer settles the deduction.
    g_open.pause = g_open.pause == 0 ? kWanJiAskAgainFirstSeconds
                                     : static_cast<uint16_t>(g_open.pause * 2 > kWanJiAskAgainMaxSeconds
                                                                 ? kWanJiAskAgainMaxSeconds
                                                                 : g_open.pause * 2);
    r.usTimeOut.store(g_open.pause, std::memory_order_relaxed);
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s not answered, asked again in %u s\n", g_open.txNo,
                           static_cast<unsigned>(g_open.pause));
    return;
  }
  const WanJiDeductReply reply = WanJi_ParseDeductReply(ReplyText(), g_replyCount);
  switch (reply.outcome) {
    case WanJiOutcome::kNotJson:
      Debug_PrintInformation(2, "  WanJi DealTalking: Deduct Error before: %s\n", ReplyText() + reply.errorAt);
      Finish(ETC_STATE_DEDUCT_FAILED);
      return;
    case WanJiOutcome::kNoCode:
      Debug_PrintInformation(4, "  WanJi DealTalking: 扣费失败，返回:%s\n", "无rCode");
      Finish(ETC_STATE_DEDUCT_FAILED);
      return;
    case WanJiOutcome::kRefused:
      Debug_PrintInformation(4, "  WanJi DealTalking: 扣费失败，返回:%s\n", reply.code);
      if (askedAgain) LogForReconciliation(g_open, "refused when asked again, it may have been charged");
      Finish(ETC_STATE_DEDUCT_FAILED);
      return;
    case WanJiOutcome::kOk:
      break;
  }
  Debug_PrintInformation(3, "  MingChuang DealTalking: 扣费成功 0000\n");
  StoreDeduction(reply);
  Finish(ETC_STATE_DEDUCT_OK);
}

// The open deduction is asked again once its pause is over.
void AskAgainWhenDue() {
  if (g_open.active && Record().usTimeOut.load(std::memory_order_relaxed) == 0) Ask();
}

void Deduct() {
  const PayByETCStatusType &r = Record();
  Debug_PrintInformation(4, "  WanJi_DealProcess: OBU Deduct!\n");
  EtcDeductionOrder order{};
  ETC_DeductionOrder(&order);
  const tDeviceParameterDynamicInfoType &d = *pDeviceParameterDynamicInfo;
  char txNo[kWanJiTxNoSize];
  char body[sizeof r.ucTransmitBuffer];
  const size_t length =
      WanJi_DeductBody(order, d.ETC_ParkId, d.ETC_LaneId, ETC_Vehicle()->ucObuPlateColor, body, sizeof body, txNo);
  if (g_open.active && strcmp(txNo, g_open.txNo) == 0) {
    // The same exit again: the open deduction is that request; asking under
    // the same paySerialNo settles it without a second charge.
    g_open.ownsState = true;
    ETC_SetState(ETC_STATE_DEDUCTING);
    Ask();
    return;
  }
  if (g_open.active) {
    // An earlier exit's deduction is settled before another goes to the unit.
    g_open.ownsState = false;
    Ask();
    if (g_open.active) {
      Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s not sent, %s before it is not answered\n", txNo,
                             g_open.txNo);
      ETC_SetState(ETC_STATE_DEDUCT_TIMEOUT);
      return;
    }
  }
  if (Payment_FindSettledCharge(order.ucVehiclePlateNumber, ulSystemTimerCount.load(), nullptr)) {
    // That earlier deduction was this vehicle's, in this stay: it has paid.
    // The lane lets it out on that charge; nothing more is asked.
    Debug_PrintInformation(3, "  WanJi_DealProcess: %.10s paid already, no deduction %s\n",
                           reinterpret_cast<const char *>(order.ucVehiclePlateNumber), txNo);
    ETC_SetState(ETC_STATE_IDLE);
    return;
  }
  // The saved success of the last vehicle is overwritten by this one.
  g_clearOnceTaken = false;
  OpenDeduction next;
  next.active = true;
  next.ownsState = true;
  next.order = order;
  memcpy(next.txNo, txNo, sizeof next.txNo);
  next.body.assign(body, length);
  next.askedAt = ulSystemTimerCount.load();
  if (!SaveInFlight(next)) {
    // A deduction nobody would know of after a power cut is not made.
    Debug_PrintInformation(2, "  WanJi DealTalking: deduction %s not saved, not sent\n", txNo);
    ETC_SetState(ETC_STATE_DEDUCT_FAILED);
    return;
  }
  g_open = std::move(next);
  ETC_SetState(ETC_STATE_DEDUCTING);
  Ask();
}

}  // namespace

// ---- bodies -----------------------------------------------------------------

void WanJi_ParkTime(uint32_t minutes, char (&gbk)[32]) {
  const uint32_t d = minutes / 1440;
  const uint32_t h = (minutes % 1440) / 60;
  const uint32_t n = minutes % 60;
  if (d != 0) {
    snprintf(gbk, sizeof gbk, "%u天%u小时%u分0秒", d, h, n);
  } else if (h == 0) {
    snprintf(gbk, sizeof gbk, "%u分0秒", n);
  } else {
    snprintf(gbk, sizeof gbk, "%u小时%u分0秒", h, n);
  }
}

size_t WanJi_ReadBody(const char *laneId, char *out, size_t room) {
  const std::string lane(laneId, IdentityLength(laneId));
  Json o(cJSON_CreateObject());
  if (!o || !cJSON_AddStringToObject(o.get(), "laneId", lane.c_str()) ||
      !cJSON_AddStringToObject(o.get(), "sType", "9003")) {
    if (room != 0) out[0] = 0;
    return 0;
  }
  return PrintInto(o.get(), out, room);
}

size_t WanJi_DeductBody(const EtcDeductionOrder &order, const char *parkId, const char *laneId, uint8_t obuColour,
                        char *out, size_t room, char (&txNo)[kWanJiTxNoSize]) {
  char timeExit[15];
  char timeEnter[15];
  BF_SecondToDateTimeNoSeparator(order.ulExitTime, timeExit);
  // A stay longer than the clock has counted starts at the clock's start.
  const uint64_t stay = static_cast<uint64_t>(order.Minutes) * 60;
  BF_SecondToDateTimeNoSeparator(stay > order.ulExitTime ? 0 : static_cast<uint32_t>(order.ulExitTime - stay),
                                 timeEnter);
  const std::string lane(laneId, IdentityLength(laneId));
  snprintf(txNo, kWanJiTxNoSize, "%.*s%.*s%.14s", static_cast<int>(IdentityLength(parkId)), parkId,
           static_cast<int>(lane.size()), lane.c_str(), timeExit);

  char plate[32];
  code_convert(kLaneCharset, kUnitCharset, reinterpret_cast<const char *>(order.ucVehiclePlateNumber),
               strnlen(reinterpret_cast<const char *>(order.ucVehiclePlateNumber), 10), plate, sizeof plate);
  char parkTime[32];
  WanJi_ParkTime(order.Minutes, parkTime);
  char utf8ParkTime[64];
  code_convert(kLaneCharset, kUnitCharset, parkTime, strlen(parkTime), utf8ParkTime, sizeof utf8ParkTime);
  const char colour[2] = {static_cast<char>('0' + obuColour), 0};

  Json o(cJSON_CreateObject());
  cJSON *j = o.get();
  const bool built = j != nullptr && cJSON_AddStringToObject(j, "laneId", lane.c_str()) &&
                     cJSON_AddStringToObject(j, "sType", "9001") && cJSON_AddStringToObject(j, "tType", "0") &&
                     cJSON_AddStringToObject(j, "paySerialNo", txNo) &&
                     cJSON_AddNumberToObject(j, "transAmount", static_cast<double>(order.RealFee) * 10) &&
                     cJSON_AddStringToObject(j, "vehplateColor", colour) &&
                     cJSON_AddStringToObject(j, "vehplateNo", plate) &&
                     cJSON_AddStringToObject(j, "parkTime", utf8ParkTime) &&
                     cJSON_AddStringToObject(j, "enterTime", timeEnter) &&
                     cJSON_AddStringToObject(j, "leaveTime", timeExit) &&
                     cJSON_AddStringToObject(j, "exitOrderNo", txNo);
  if (!built) {
    if (room != 0) out[0] = 0;
    return 0;
  }
  return PrintInto(j, out, room);
}

// ---- replies ----------------------------------------------------------------

WanJiReadReply WanJi_ParseReadReply(const char *body, size_t length) {
  WanJiReadReply out;
  Json reply;
  out.outcome = Classify(body, length, &reply, out.code, &out.errorAt);
  if (out.outcome != WanJiOutcome::kOk) return out;
  const char *plate = readString(reply.get(), "vehplateNo");
  char gbk[12 + 1];
  code_convert(kUnitCharset, kLaneCharset, plate, strlen(plate), gbk, sizeof gbk);
  memcpy(out.plate, gbk, sizeof out.plate);
  out.plateColor = DigitOf(readString(reply.get(), "vehplateColor"));
  out.plateType = DigitOf(readString(reply.get(), "vehicleType"));
  out.balance = BalanceOf(readString(reply.get(), "balance"));
  return out;
}

WanJiDeductReply WanJi_ParseDeductReply(const char *body, size_t length) {
  WanJiDeductReply out;
  Json reply;
  out.outcome = Classify(body, length, &reply, out.code, &out.errorAt);
  if (out.outcome != WanJiOutcome::kOk) return out;
  const cJSON *j = reply.get();
  out.hasTransAmount = cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(j, "transAmount"));
  out.transAmount = readInt(j, "transAmount");
  // Cut to 149 characters, zeros after.
  snprintf(reinterpret_cast<char *>(out.deductInfo), sizeof out.deductInfo,
           "%s,%d,%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s", readString(j, "paySerialNo"),
           readInt(j, "transAmount"), readString(j, "cardChipNo"), readString(j, "terminalId"),
           readString(j, "psamId"), readString(j, "cardSerialNo"), readString(j, "psamSerialNo"),
           readString(j, "cardRnd"), readString(j, "tac"), readString(j, "cardNetNo"),
           readInt(j, "transBeforeBalance"), readInt(j, "balance"), readString(j, "transType"),
           readString(j, "cardType"), readString(j, "deviceType"), readString(j, "deviceNo"),
           readString(j, "obuId"), readString(j, "vehicleType"), readString(j, "algorithmType"),
           readString(j, "issuerIdentifier"), readString(j, "serialNumber"));
  return out;
}

// ---- driver entries ---------------------------------------------------------

void WanJi_Config() {
  const PayByETCStatusType &r = Record();
  const int port = r.DevicePort == 0 ? kDefaultPort : r.DevicePort;
  snprintf(g_deviceUrl, sizeof g_deviceUrl, "http://%.31s:%d/box/services", r.DeviceIP, port);
  Debug_PrintInformation(4, "  WanJi DeviceUrl: %s\n", g_deviceUrl);
}

void WanJi_Init() {
  g_open = OpenDeduction{};
  g_clearOnceTaken = false;
  WanJi_Config();
  curl_global_init(CURL_GLOBAL_ALL);
  OpenDeduction saved;
  if (LoadInFlight(&saved)) {
    const PayByCardRecordEntry entry = RecordOf(saved.order);
    if (PayByCardRecord_FindDeduction(&entry) == 0) {
      // Its success was recorded before the kill (the vehicle was being let
      // out on it): settled from the table, the unit not asked again (a unit
      // may charge every request it takes). The vehicle is let out on that
      // charge when the server's notice for it comes again.
      Debug_PrintInformation(2, "  WanJi_Init: deduction %s of %.10s recorded before the restart, not asked again\n",
                             saved.txNo, reinterpret_cast<const char *>(saved.order.ucVehiclePlateNumber));
      KeepSettled(saved);
      memcpy(g_open.txNo, saved.txNo, sizeof g_open.txNo);  // for the log of a failed clear
      ClearInFlight();
      g_open = OpenDeduction{};
      return;
    }
    // Killed while the deduction was on its way: the unit is asked again
    // under the same paySerialNo (in the background, at once) and its
    // answer recorded; no other deduction goes to the unit before it.
    saved.active = true;
    saved.reached = true;
    saved.restored = true;
    g_open = std::move(saved);
    Debug_PrintInformation(2, "  WanJi_Init: deduction %s of %.10s, %u fen, taken up: asked again\n", g_open.txNo,
                           reinterpret_cast<const char *>(g_open.order.ucVehiclePlateNumber),
                           static_cast<unsigned>(g_open.order.RealFee) * 10u);
  }
}

void WanJi_Destroy() {
  if (g_open.active) {
    // Its number, plate and amount are in the log for the reconciliation.
    Debug_PrintInformation(2, "  WanJi_Destroy: deduction %s never answered, outcome unknown\n", g_open.txNo);
    LogForReconciliation(g_open, "never answered");
    ClearInFlight();
  } else if (g_clearOnceTaken) {
    ClearInFlight();
  }
  g_open = OpenDeduction{};
  curl_global_cleanup();
}

void WanJi_DecTimeout() {
  // Signal handler: one lock-free compare-exchange, never below 0.
  std::atomic<uint16_t> &t = pPayByETCStatus->usTimeOut;
  uint16_t v = t.load(std::memory_order_relaxed);
  while (v != 0 && !t.compare_exchange_weak(v, static_cast<uint16_t>(v - 1), std::memory_order_relaxed)) {
  }
}

void WanJi_DealProcess() {
  const uint8_t state = ETC_State();
  // The lane has let the vehicle of the last success out (or moved on).
  if (g_clearOnceTaken && state != ETC_STATE_DEDUCT_OK) ClearInFlight();
  // The lane or the server link wrote another request over the open
  // deduction's 33: its answer no longer decides the state.
  if (state != ETC_STATE_DEDUCTING) g_open.ownsState = false;
  switch (state) {
    case ETC_STATE_READ_REQUEST:
      ReadOnBoardUnit();
      AskAgainWhenDue();
      break;
    case ETC_STATE_DEDUCT_REQUEST:
      Deduct();
      break;
    default:
      AskAgainWhenDue();
      break;
  }
}

const char *WanJi_DeviceUrl() { return g_deviceUrl; }

const char *WanJi_OpenDeduction() { return g_open.active ? g_open.txNo : ""; }
