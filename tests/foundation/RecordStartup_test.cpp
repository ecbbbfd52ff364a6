// The record tables' part of start-up.
#include <cstring>

#include "JuxRecordStartup.h"
#include "RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_RecordStartup_test {

inline namespace local {

using jux::test::RecordTest;

unsigned char AddPass(const char *plate, uint32_t when) {
  PassRecordEntry e{};
  memcpy(e.ucVehiclePlateNumber, plate, strnlen(plate, 10));
  e.ulDateTime = when;
  return PassRecord_AddRecord(&e);
}

TEST_F(RecordTest, StartUpCountsEveryTableWithItsLine) {
  Parameter_CountRecordTables();  // creates the kept tables empty
  ASSERT_EQ(AddPass("A12345", 1709990000), 0);
  ASSERT_EQ(AddPass("B12345", 1709990001), 0);
  CloseAll();
  Parameter_CountRecordTables();
  const std::string log = Log();
  const char *head = "  Parameter_InitializeDeviceVariableParameter: ";
  for (const std::string line :
       {"White List Used = 0, Free = 5120\n", "Pre-Authorization Used = 0, Free = 1280\n",
        "Pre-PrePayment Used = 0, Free = 1280\n", "Pass Record Used = 2, Free = 17918\n",
        "Pay By Card Record Used = 0, Free = 17920\n"})
    EXPECT_NE(log.find(head + line), std::string::npos) << line;
  // The order of the counts is the order of the lines.
  EXPECT_LT(log.rfind("White List Used"), log.rfind("Pre-Authorization Used"));
  EXPECT_LT(log.rfind("Pre-PrePayment Used"), log.rfind("Pass Record Used = 2"));
  EXPECT_LT(log.rfind("Pass Record Used = 2"), log.rfind("Pay By Card Record Used"));
}

}  // namespace
}  // namespace foundation_RecordStartup_test
