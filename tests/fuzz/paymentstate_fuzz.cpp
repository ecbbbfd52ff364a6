// Arbitrary bytes as the payment devices' settings file: the settled
// charges and the saved deductions of the card reader and both ETC units
// are read from it at start and whenever a notice or an opening asks. A
// file damaged in any way must be read within its buffers, give no charge
// that cannot be told (an empty plate, a device other than 1 to 3), and a
// charge kept afterwards must be found again once the file could be
// rewritten.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxETC.h"
#include "JuxETCMingChuang.h"
#include "JuxETCWanJi.h"
#include "JuxParameter.h"
#include "JuxPassRecord.h"
#include "JuxPayByCard.h"
#include "JuxPaymentState.h"

namespace {

// The programs read their files from the working directory: a directory of
// the fuzzer's own, in memory where there is one (every change of the file
// is a synced rewrite). Give libFuzzer absolute corpus paths.
void IntoScratchDirectory() {
  static bool done = false;
  if (done) return;
  char shm[] = "/dev/shm/jux-payment-fuzz-XXXXXX";
  char tmp[] = "/tmp/jux-payment-fuzz-XXXXXX";
  const char *dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr || chdir(dir) != 0) abort();
  done = true;
}

// A new file each time, as the lane's own rewrites make: bytes written over
// the old file in place, to the same size within one tick of the clock, would
// look unchanged to the reader's cache.
bool WriteFile(const uint8_t *data, size_t size) {
  std::remove(PayByCard_ParameterFileName);
  std::FILE *f = std::fopen(PayByCard_ParameterFileName, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IntoScratchDirectory();
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterStaticInfo = &tDeviceParameterStaticInfo;
  if (PayByCardRecord_DatabaseConnect.get() == nullptr) PayByCardRecord_GetCount(1);
  if (!WriteFile(data, size)) return 0;
  const uint32_t now = 1800000000u;
  ulSystemTimerCount = now;

  // The charges as a notice looks for them.
  const unsigned char plates[][10] = {{'B', '1', '2', '3', '4', '5'}, {0xD4, 0xC1, 'B', '0', '0', '0', '0', '1'}};
  for (const auto &plate : plates) {
    SettledCharge found{};
    if (Payment_FindSettledCharge(plate, now, &found)) {
      if (found.tOrder.ucVehiclePlateNumber[0] == 0 || found.ucDevice < 1 || found.ucDevice > 3) abort();
      if (std::memcmp(found.tOrder.ucVehiclePlateNumber, plate, 10) != 0) abort();
    }
  }

  // The saved deductions as the drivers take them up at start.
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = '2';
  PayByCard_InitializeRecord();
  PayByCard_StartParser();
  ETC_InitializeRecord();
  MingChuang_Init();
  MingChuang_Destroy();
  WanJi_Init();
  WanJi_Destroy();
  ETC_SetHandOffClosed(false);
  if (!WriteFile(data, size)) return 0;

  // A charge kept now is found again (the file may be one the writer must
  // leave alone: then it is not kept, and that is all).
  Payment_ForgetOpenings();
  SettledCharge charge{};
  charge.ucDevice = kSettledByHttpUnit;
  charge.ulChargedAt = now - 5;
  std::memcpy(charge.tOrder.ucVehiclePlateNumber, "Z99999", 6);
  charge.tOrder.RealFee = 35;
  if (Payment_KeepSettledCharge(charge)) {
    SettledCharge again{};
    if (!Payment_TakeSettledCharge(charge.tOrder.ucVehiclePlateNumber, now, &again)) abort();
    if (again.tOrder.RealFee != 35 || again.ucDevice != kSettledByHttpUnit) abort();
  }
  return 0;
}
