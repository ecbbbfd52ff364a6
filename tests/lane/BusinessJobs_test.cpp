// The lane's nightly clears of the record tables.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// A nightly clear that fails (the tables closed here) leaves its rows, and
// a level-2 line says which; a clear whose table cannot be opened again
// after it says the table is closed now. A clear that works says neither.
TEST_F(RecordTest, NightlyClearsTellWhatAFailureCosts) {
  Business_ClearPreAuthorization();
  Business_ClearExpiredRecords();
  for (const char *line :
       {"  Business_ClearPreAuthorization: PreAuthorization_ClearRecord failed (255): expired pre-authorisations stay "
        "in the table\n",
        "  Business_ClearExpiredRecords: PrePayment_ClearRecord failed (255): expired pre-payments stay in the table\n",
        "  Business_ClearExpiredRecords: PassRecord_ClearRecord failed (255): pass records older than 30 days stay in "
        "the table\n",
        "  Business_ClearExpiredRecords: PayByCardRecord_ClearRecord failed (255): old and fully sent deductions stay "
        "in the table\n"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }

  Parameter_CountRecordTables();
  std::size_t before = Log().size();
  Business_ClearPreAuthorization();
  EXPECT_EQ(Log().find(" failed (", before), std::string::npos) << Log().substr(before);

  // The open connection clears the file it has; the count after it meets a
  // directory at the file's name.
  const std::string moved = std::string(PassRecord_DatabaseFileName) + ".away";
  ASSERT_EQ(std::rename(PassRecord_DatabaseFileName, moved.c_str()), 0);
  ASSERT_EQ(::mkdir(PassRecord_DatabaseFileName, 0700), 0);
  before = Log().size();
  Business_ClearExpiredRecords();
  const std::string log = Log().substr(before);
  EXPECT_NE(log.find("  PassRecord_ClearRecord: ./WUV80XN.Database.PassRecord not counted again (255), the table is "
                     "closed: its rows cannot be read or added to\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not counted again", log.find("not counted again") + 1), std::string::npos) << log;
  EXPECT_EQ(PassRecord_DatabaseConnect.get(), nullptr);
  ::rmdir(PassRecord_DatabaseFileName);
}

}  // namespace
}  // namespace lane_BusinessJobs_test
