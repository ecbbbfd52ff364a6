// The lane's nightly clears of the record tables.
#include <cstring>

#include "JuxBusinessJobs.h"
#include "JuxRecordStartup.h"
#include "foundation/RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessJobs_test {

inline namespace local {

using jux::test::RecordTest;

unsigned char AddPass(const char *plate, uint32_t when) {
  PassRecordEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  e.ulDateTime = when;
  return PassRecord_AddRecord(&e);
}

enum class Timed { PreAuth, PrePay };
unsigned char AddTimed(Timed list, const char *plate, uint32_t start, uint32_t end) {
  PlateListEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  e.ulStartDateTime = start;
  e.ulEndDateTime = end;
  return list == Timed::PreAuth ? PreAuthorization_AddRecord(&e) : PrePayment_AddRecord(&e);
}

TEST_F(RecordTest, NightlyClearsDropOnlyExpiredRows) {
  Parameter_CountRecordTables();
  const uint32_t now = ulSystemTimerCount.load();
  ASSERT_EQ(AddTimed(Timed::PreAuth, "OLD0001", now - 7200, now - 3600), 0);
  ASSERT_EQ(AddTimed(Timed::PreAuth, "NEW0001", now - 7200, now + 3600), 0);
  ASSERT_EQ(AddTimed(Timed::PrePay, "OLD0002", now - 7200, now - 3600), 0);
  ASSERT_EQ(AddTimed(Timed::PrePay, "NEW0002", now - 7200, 0xFFFFFFFFu), 0);
  ASSERT_EQ(AddPass("OLD0003", now - 40 * 86400), 0);
  ASSERT_EQ(AddPass("NEW0003", now - 86400), 0);

  Business_ClearPreAuthorization();
  EXPECT_EQ(usPreAuthorizationUseCount, 1);
  EXPECT_EQ(usPrePaymentUseCount, 2);  // hour 2 leaves the pre-payments alone
  EXPECT_EQ(usPassRecordUseCount, 2);

  Business_ClearExpiredRecords();
  EXPECT_EQ(usPrePaymentUseCount, 1);
  EXPECT_EQ(usPassRecordUseCount, 1);
  PassRecordEntry left[6]{};
  ASSERT_EQ(PassRecord_FindRecordEx(left, 6), 1);
  EXPECT_EQ(memcmp(left[0].ucVehiclePlateNumber, "NEW0003", 7), 0);
}

}  // namespace
}  // namespace lane_BusinessJobs_test
