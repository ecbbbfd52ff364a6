#include "JuxRecordStartup.h"

#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxWhiteList.h"

void Parameter_CountRecordTables() {
  // Each count also opens the table's kept connection (the white list opens
  // per operation); a table that cannot be counted has logged its own error
  // and the counters keep what they had.
  WhiteList_GetCount();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: White List Used = %d, Free = %d\n",
                         usWhiteListUseCount, usWhiteListFreeCount);
  PreAuthorization_GetCount();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pre-Authorization Used = %d, Free = %d\n",
                         usPreAuthorizationUseCount, usPreAuthorizationFreeCount);
  PrePayment_GetCount();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pre-PrePayment Used = %d, Free = %d\n",
                         usPrePaymentUseCount, usPrePaymentFreeCount);
  PassRecord_GetCount();
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pass Record Used = %d, Free = %d\n",
                         usPassRecordUseCount, usPassRecordFreeCount);
  PayByCardRecord_GetCount(1);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pay By Card Record Used = %d, Free = %d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
  // Room held back for the records of a full card (none when it is full
  // already: the main loop tries again once there is room).
  (void)RecordRoom_KeepReserve();
}
