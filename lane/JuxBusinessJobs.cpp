#include "JuxBusinessJobs.h"

#include "JuxPassRecord.h"
#include "JuxRecordReport.h"
#include "JuxWhiteList.h"

// A clear that fails leaves the rows it should have dropped (the tables
// have logged why); nothing else is lost, and the next night tries again.
void Business_ClearPreAuthorization() {
  Record_ReportFailure(PreAuthorization_ClearRecord(), "Business_ClearPreAuthorization",
                       "PreAuthorization_ClearRecord", "expired pre-authorisations stay in the table");
}

void Business_ClearExpiredRecords() {
  constexpr char kCaller[] = "Business_ClearExpiredRecords";
  Record_ReportFailure(PrePayment_ClearRecord(), kCaller, "PrePayment_ClearRecord",
                       "expired pre-payments stay in the table");
  Record_ReportFailure(PassRecord_ClearRecord(), kCaller, "PassRecord_ClearRecord",
                       "pass records older than 30 days stay in the table");
  Record_ReportFailure(PayByCardRecord_ClearRecord(), kCaller, "PayByCardRecord_ClearRecord",
                       "old and fully sent deductions stay in the table");
}
