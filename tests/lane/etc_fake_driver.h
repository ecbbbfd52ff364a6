// A fake ETC unit driver for the lane's tests: it records every entry call,
// reads (16 -> 17, then the scripted answer) and deducts (32 -> 33, then the
// scripted answer) like a unit, and counts down as a driver's DecTimeout
// must.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "JuxETC.h"
#include "JuxParameter.h"

namespace etcfake {

struct Fake {
  std::vector<std::string> calls;  // "Init", "Destroy", "Config"
  int dealProcess = 0;
  std::atomic<int> decTimeout{0};
  uint8_t stateAtDestroy = 0xFF;  // the state byte Destroy found
  // The answer to the running read: a plate (GBK, up to 10 bytes) with state
  // 18, or a state alone (19, 20); nothing while unset.
  std::optional<std::string> plate;
  std::optional<uint8_t> failure;
  // The answer to the running deduction (34, 35, 36); nothing while unset.
  // A deduction that succeeds posts its upload, as a unit driver does after
  // storing the record.
  std::optional<uint8_t> deduction;
  EtcDeductionOrder order{};  // what the deduction request asked for
  bool posted = false;        // ETC_PostDeductionUpload's answer
};

inline Fake g_fake;

inline void Reset() {
  g_fake.calls.clear();
  g_fake.dealProcess = 0;
  g_fake.decTimeout = 0;
  g_fake.stateAtDestroy = 0xFF;
  g_fake.plate.reset();
  g_fake.failure.reset();
  g_fake.deduction.reset();
  g_fake.order = EtcDeductionOrder{};
  g_fake.posted = false;
}

inline void Init() { g_fake.calls.push_back("Init"); }
inline void Destroy() {
  g_fake.calls.push_back("Destroy");
  g_fake.stateAtDestroy = ETC_State();
}
inline void Config() { g_fake.calls.push_back("Config"); }

inline void DealProcess() {
  ++g_fake.dealProcess;
  if (ETC_State() == ETC_STATE_READ_REQUEST) {
    ETC_SetState(ETC_STATE_READING);
    pPayByETCStatus->usTimeOut = 2;
    return;
  }
  if (ETC_State() == ETC_STATE_DEDUCT_REQUEST) {
    ETC_DeductionOrder(&g_fake.order);
    ETC_SetState(ETC_STATE_DEDUCTING);
    pPayByETCStatus->usTimeOut = 5;
    return;
  }
  if (ETC_State() == ETC_STATE_DEDUCTING && g_fake.deduction) {
    if (*g_fake.deduction == ETC_STATE_DEDUCT_OK) g_fake.posted = ETC_PostDeductionUpload();
    ETC_SetState(*g_fake.deduction);
    return;
  }
  if (ETC_State() != ETC_STATE_READING) return;
  if (g_fake.failure) {
    ETC_SetState(*g_fake.failure);
  } else if (g_fake.plate) {
    VehiclePlateEntry &v = *ETC_Vehicle();
    memset(v.ucVehiclePlateAuxNumber, 0, sizeof v.ucVehiclePlateAuxNumber);
    memcpy(v.ucVehiclePlateAuxNumber, g_fake.plate->data(), std::min<size_t>(10, g_fake.plate->size()));
    v.ucEtcMatch = 2;
    v.ucObuPlateColor = 1;
    v.ucObuPlateType = 1;
    v.ulBalance = 1234;
    ETC_SetState(ETC_STATE_READ_OK);
  }
}

inline void DecTimeout() {
  g_fake.decTimeout.fetch_add(1);
  uint16_t t = pPayByETCStatus->usTimeOut.load();
  if (t != 0) pPayByETCStatus->usTimeOut.store(static_cast<uint16_t>(t - 1));
}

inline constexpr EtcDriverTable kTable{Init, DealProcess, DecTimeout, Destroy, Config};

// The fake stands in for both unit types while it lives.
struct Installed {
  Installed() {
    Reset();
    ETC_SetUnitDriver(ETC_DEVICE_TYPE_MINGCHUANG, &kTable);
    ETC_SetUnitDriver(ETC_DEVICE_TYPE_WANJI, &kTable);
  }
  ~Installed() {
    ETC_SetUnitDriver(ETC_DEVICE_TYPE_MINGCHUANG, nullptr);
    ETC_SetUnitDriver(ETC_DEVICE_TYPE_WANJI, nullptr);
  }
};

// The unit settings ETC_Init reads (type, address, port).
inline void Configure(tDeviceParameterDynamicInfoType &d, uint8_t type, const char *ip, uint16_t port) {
  d.ETC_DeviceType = type;
  memset(d.ETC_IP, 0, sizeof d.ETC_IP);
  memcpy(d.ETC_IP, ip, strnlen(ip, sizeof d.ETC_IP));
  d.ETC_Port = port;
}

}  // namespace etcfake
