// The record tables' part of start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// A table whose file cannot be opened at start (a directory stands in its
// place) has logged its own error; a level-2 line adds what that costs the
// lane. The tables that open are counted as before, with no such line.
TEST_F(RecordTest, StartUpTellsWhatATableThatCannotBeOpenedCosts) {
  const char *head = "  Parameter_InitializeDeviceVariableParameter: ";
  struct Case {
    const char *file;
    std::string line;
  };
  const Case cases[] = {
      {WhiteList_DatabaseFileName,
       "WhiteList_GetCount failed (255): white-listed plates are not found while the file cannot be opened\n"},
      {PreAuthorization_DatabaseFileName,
       "PreAuthorization_GetCount failed (255): table closed: pre-authorised plates are not found until it is made "
       "anew\n"},
      {PrePayment_DatabaseFileName,
       "PrePayment_GetCount failed (255): table closed: pre-paid plates are not found until it is made anew\n"},
      {PassRecord_DatabaseFileName,
       "PassRecord_GetCount failed (255): table closed: pass records are kept in memory until it opens\n"},
      {PayByCardRecord_DatabaseFileName,
       "PayByCardRecord_GetCount failed (255): table closed: no deduction is taken until it opens\n"},
  };
  Parameter_CountRecordTables();  // every table there, one pass record
  ASSERT_EQ(AddPass("A12345", 1709990000), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    CloseAll();
    const std::string moved = std::string(c.file) + ".away";
    ASSERT_EQ(std::rename(c.file, moved.c_str()), 0);
    ASSERT_EQ(::mkdir(c.file, 0700), 0);
    const std::size_t before = Log().size();
    Parameter_CountRecordTables();
    const std::string log = Log().substr(before);
    EXPECT_NE(log.find(head + c.line), std::string::npos) << log;
    EXPECT_EQ(log.find(" failed ("), log.rfind(" failed (")) << "one table, one line:\n" << log;
    ASSERT_EQ(::rmdir(c.file), 0);
    ASSERT_EQ(std::rename(moved.c_str(), c.file), 0);
  }
  CloseAll();
  const std::size_t before = Log().size();
  Parameter_CountRecordTables();
  const std::string log = Log().substr(before);
  EXPECT_EQ(log.find(" failed ("), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(head) + "Pass Record Used = 1, Free = 17919\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace foundation_RecordStartup_test
