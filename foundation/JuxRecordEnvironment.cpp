// What the record tables read from the rest of the controller: the device
// clock and two parameters. Gathered here so the tables have one seam.
#include "BfDateTime.h"
#include "JuxParameter.h"
#include "JuxRecordTable.h"

namespace jux::records {

std::uint32_t Record_Now() { return ulSystemTimerCount.load(std::memory_order_relaxed); }

// The parameter pointers are set at start-up; before that the blocks
// themselves (zero, or what a test put there) are read.
std::uint16_t Record_SingleGateTimeRange() {
  const tDeviceParameterStaticInfoType *block =
      pDeviceParameterStaticInfo != nullptr ? pDeviceParameterStaticInfo : &tDeviceParameterStaticInfo;
  return block->ParaSingleGate_TimeRange;
}

unsigned char Record_MatchPlateMode() {
  const tDeviceParameterDynamicInfoType *block =
      pDeviceParameterDynamicInfo != nullptr ? pDeviceParameterDynamicInfo : &tDeviceParameterDynamicInfo;
  return block->ParaBusiness_MatchPlateChineseFlag;
}

}  // namespace jux::records
