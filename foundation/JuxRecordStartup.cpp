#include "JuxRecordStartup.h"

#include "BfPublicForLinux.h"
#include "JuxPassRecord.h"
#include "JuxRecordReport.h"
#include "JuxWhiteList.h"

namespace {
constexpr char kRecordCountCaller[] = "Parameter_InitializeDeviceVariableParameter";
}  // namespace

void Parameter_CountRecordTables() {
  // Each count also opens the table's kept connection (the white list opens
  // per operation); a table that cannot be counted has logged its own error
  // and the counters keep what they had. What a closed table costs is said
  // here, once.
  Record_ReportFailure(WhiteList_GetCount(), kRecordCountCaller, "WhiteList_GetCount",
                       jux::records::kWhiteListClosedCost);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: White List Used = %d, Free = %d\n",
                         usWhiteListUseCount, usWhiteListFreeCount);
  Record_ReportFailure(PreAuthorization_GetCount(), kRecordCountCaller, "PreAuthorization_GetCount",
                       jux::records::kPreAuthorizationClosedCost);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pre-Authorization Used = %d, Free = %d\n",
                         usPreAuthorizationUseCount, usPreAuthorizationFreeCount);
  Record_ReportFailure(PrePayment_GetCount(), kRecordCountCaller, "PrePayment_GetCount",
                       jux::records::kPrePaymentClosedCost);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pre-PrePayment Used = %d, Free = %d\n",
                         usPrePaymentUseCount, usPrePaymentFreeCount);
  Record_ReportFailure(PassRecord_GetCount(), kRecordCountCaller, "PassRecord_GetCount",
                       jux::records::kPassRecordClosedCost);
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pass Record Used = %d, Free = %d\n",
                         usPassRecordUseCount, usPassRecordFreeCount);
  // A count of rows is no failure: only 255 is.
  const unsigned char deductions = PayByCardRecord_GetCount(1);
  Record_ReportFailure(deductions == 255 ? deductions : 0, kRecordCountCaller, "PayByCardRecord_GetCount",
                       "table closed: no deduction is taken until it opens");
  Debug_PrintInformation(4, "  Parameter_InitializeDeviceVariableParameter: Pay By Card Record Used = %d, Free = %d\n",
                         usPayByCardRecordUseCount, usPayByCardRecordFreeCount);
  // Room held back for the records of a full card (none when it is full
  // already: the main loop tries again once there is room).
  (void)RecordRoom_KeepReserve();
}
