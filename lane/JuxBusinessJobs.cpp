#include "JuxBusinessJobs.h"

#include "JuxPassRecord.h"
#include "JuxWhiteList.h"

void Business_ClearPreAuthorization() { PreAuthorization_ClearRecord(); }

void Business_ClearExpiredRecords() {
  PrePayment_ClearRecord();
  PassRecord_ClearRecord();
  PayByCardRecord_ClearRecord();
}
