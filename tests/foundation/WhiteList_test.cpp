// exec-charset: GBK — the plates below are GBK bytes, as the camera gives them
// White list, pre-authorisations, pre-payments and the fuzzy plate match.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "JuxParameter.h"
#include "RecordTestSupport.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_WhiteList_test {

inline namespace local {

using jux::test::Plate;
using jux::test::PlateOf;
using jux::test::RecordTest;

enum class List { White, PreAuth, PrePay };
const char *Name(List l) { return l == List::White ? "white" : l == List::PreAuth ? "pre-auth" : "pre-pay"; }
const char *FileOf(List l) {
  return l == List::White     ? WhiteList_DatabaseFileName
         : l == List::PreAuth ? PreAuthorization_DatabaseFileName
                              : PrePayment_DatabaseFileName;
}
const char *TableOf(List l) {
  return l == List::White ? "Table_WhiteList" : l == List::PreAuth ? "Table_PreAuthorization" : "Table_PrePayment";
}

constexpr std::uint32_t kNow = 1710000000;  // device clock, 2024-03-09 16:00:00

PlateListItem WhiteItem(const std::string &plate, std::uint16_t firstDay, std::uint16_t lastDay,
                        unsigned char action = 0) {
  PlateListItem item{};
  std::memcpy(item.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  item.tWhiteList.usStartDay = firstDay;
  item.tWhiteList.usEndDay = lastDay;
  item.tWhiteList.ucLongType = 9;
  item.tWhiteList.ucVehicleType = 2;
  item.tWhiteList.ucVehicleState = 1;
  item.tWhiteList.ucAction = action;
  std::memcpy(item.ucListVersion, "VERSION8", 8);
  return item;
}

PlateListItem TimedItem(const std::string &plate, std::uint32_t start, std::uint32_t end, unsigned char state = 0,
                        unsigned char recordType = 6) {
  PlateListItem item{};
  std::memcpy(item.ucVehiclePlateNumber, Plate(plate).bytes, 10);
  item.tTimed.ulStartDateTime = start;
  item.tTimed.ulEndDateTime = end;
  item.tTimed.ucRecordType = recordType;
  item.tTimed.ucState = state;
  return item;
}

std::vector<unsigned char> Bytes(const std::vector<PlateListItem> &items) {
  std::vector<unsigned char> out(items.size() * sizeof(PlateListItem));
  if (!items.empty()) std::memcpy(out.data(), items.data(), out.size());
  return out;
}

// The commits of the child's record tables, counted: the k-th one never
// happens (the child ends, as at a power cut, just before it).
int g_commits = 0;
int g_cutAtCommit = 0;
int CountCommit(void *) {
  if (g_cutAtCommit > 0 && ++g_commits == g_cutAtCommit) _exit(jux::test::kCut);
  return 0;
}
int HookCommits(sqlite3 *db, const char **, const sqlite3_api_routines *) {
  sqlite3_commit_hook(db, CountCommit, nullptr);
  return SQLITE_OK;
}

class PlateListTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    ulSystemTimerCount = kNow;
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    SetMode(0);
  }
  void TearDown() override {
    SetMode(0);
    RecordTest::TearDown();
  }
  static void SetMode(unsigned char mode) { pDeviceParameterDynamicInfo->ParaBusiness_MatchPlateChineseFlag = mode; }

  static void Create(List l) {
    switch (l) {
      case List::White:
        ASSERT_EQ(WhiteList_Initialize(), 0);
        ASSERT_EQ(WhiteList_GetCount(), 0);
        break;
      case List::PreAuth:
        ASSERT_EQ(PreAuthorization_Initialize(), 0);
        ASSERT_EQ(PreAuthorization_GetCount(), 0);
        break;
      case List::PrePay:
        ASSERT_EQ(PrePayment_Initialize(), 0);
        ASSERT_EQ(PrePayment_GetCount(), 0);
        break;
    }
  }
  // Stores a plate valid around now (and, with expired, only in the past).
  static void Store(List l, const std::string &plate, bool expired = false) {
    if (l == List::White) {
      const auto items = Bytes({WhiteItem(plate, 8000, expired ? 8800 : 9000)});
      ASSERT_EQ(WhiteList_Refresh(items.data(), static_cast<unsigned short>(items.size())), 0);
    } else {
      const auto items = Bytes({TimedItem(plate, kNow - 1000, expired ? kNow - 1 : kNow + 1000)});
      ASSERT_EQ(Refresh(l, items.data(), static_cast<unsigned short>(items.size())), 0);
    }
  }
  static unsigned char Refresh(List l, const unsigned char *p, unsigned short length) {
    return l == List::White     ? WhiteList_Refresh(p, length)
           : l == List::PreAuth ? PreAuthorization_Refresh(p, length)
                                : PrePayment_Refresh(p, length);
  }
  static unsigned char Find(List l, PlateListEntry *e) {
    return l == List::White     ? WhiteList_FindRecordEx(e)
           : l == List::PreAuth ? PreAuthorization_FindRecordEx(e)
                                : PrePayment_FindRecordEx(e);
  }
  static unsigned char Find(List l, const std::string &plate, PlateListEntry *out = nullptr) {
    PlateListEntry e{};
    std::memcpy(e.ucVehiclePlateNumber, Plate(plate).bytes, 10);
    const unsigned char rc = Find(l, &e);
    if (out != nullptr) *out = e;
    return rc;
  }
};

// ----------------------------------------------------------- the match --

TEST_F(PlateListTest, FuzzyMatchFollowsTheModeRules) {
  struct Case {
    unsigned char mode;
    const char *stored;
    const char *recognised;
    unsigned char white, preAuth, prePay;
  };
  const Case cases[] = {
      // 1: any province character; an ASCII first byte never matches.
      {1, "湘B12345", "粤B12345", 0, 0, 0},
      {1, "湘B12346", "粤B12345", 255, 255, 255},
      {1, "CB12345", "AB12345", 255, 255, 255},
      // 2: one position differs, and as a pair the camera confuses.
      {2, "粤B12345", "粤B1234S", 255, 255, 255},
      {2, "粤B17345", "粤B1Z345", 0, 0, 0},
      {2, "粤BOO345", "粤B0O345", 0, 0, 0},
      {2, "粤BDD345", "粤B0O345", 255, 255, 255},
      {2, "粤B1234F", "粤B1234E", 0, 0, 0},
      {2, "粤B8T345", "粤BB1345", 255, 255, 255},
      {2, "湘B12345", "粤B12345", 255, 255, 255},
      // 3: one differing character; the white list counts a GBK character once.
      {3, "粤B12345", "湘B12345", 0, 255, 255},
      {3, "粤B12345", "粤B12349", 0, 0, 0},
      {3, "粤B12345", "粤B12399", 255, 255, 255},
      {3, "粤B12345", "湘B12346", 255, 255, 255},
      // 0 and unknown modes: no fuzzy matching.
      {0, "粤B12345", "粤B12346", 255, 255, 255},
      {4, "粤B12345", "粤B12346", 255, 255, 255},
      {0, "粤B12345", "粤B12345", 0, 0, 0},
  };
  for (const Case &c : cases) {
    for (List l : {List::White, List::PreAuth, List::PrePay}) {
      Create(l);
      Store(l, c.stored);
      Store(l, "京A99999");  // an unrelated row
      SetMode(c.mode);
      PlateListEntry found{};
      const unsigned char expected = l == List::White ? c.white : l == List::PreAuth ? c.preAuth : c.prePay;
      EXPECT_EQ(Find(l, c.recognised, &found), expected)
          << Name(l) << " mode " << int(c.mode) << " stored " << c.stored << " recognised " << c.recognised;
      if (expected == 0) {
        EXPECT_EQ(PlateOf(found.ucVehiclePlateNumber), Plate(c.stored).str()) << Name(l);
      }
    }
  }
}

TEST_F(PlateListTest, ExactExpiredIs254FuzzyExpiredIsPassedOver) {
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    Create(l);
    Store(l, "粤B12345", true);
    SetMode(3);
    PlateListEntry e{};
    EXPECT_EQ(Find(l, "粤B12345", &e), 254) << Name(l);
    EXPECT_EQ(PlateOf(e.ucVehiclePlateNumber), Plate("粤B12345").str());
    // The candidate's data is left in the entry, plate included.
    EXPECT_EQ(Find(l, "粤B12346", &e), 255) << Name(l);
    EXPECT_EQ(PlateOf(e.ucVehiclePlateNumber), Plate("粤B12345").str()) << Name(l);
    // A valid candidate after an expired one is still found.
    Store(l, "粤B12347");
    EXPECT_EQ(Find(l, "粤B12346", &e), 0) << Name(l);
    EXPECT_EQ(PlateOf(e.ucVehiclePlateNumber), Plate("粤B12347").str()) << Name(l);
  }
}

// ------------------------------------------------------------ refresh --

TEST_F(PlateListTest, WhiteListDaysCoverWholeDaysOfTheDeviceClock) {
  Create(List::White);
  const auto items = Bytes({WhiteItem("粤B12345", 8766, 8766)});  // 2024-01-01
  ASSERT_EQ(WhiteList_Refresh(items.data(), 28), 0);
  EXPECT_TRUE(WhiteList_DatabaseConnect == nullptr);
  const std::pair<std::uint32_t, unsigned char> clock[] = {
      {1704067199, 254}, {1704067200, 0}, {1704153599, 0}, {1704153600, 254}};
  for (const auto &[now, expected] : clock) {
    ulSystemTimerCount = now;
    PlateListEntry e{};
    EXPECT_EQ(Find(List::White, "粤B12345", &e), expected) << now;
    EXPECT_EQ(std::uint32_t{e.ulStartDateTime}, 1704067200u);
    EXPECT_EQ(std::uint32_t{e.ulEndDateTime}, 1704153599u);
    EXPECT_EQ(e.ucLongType, 9);
    EXPECT_EQ(e.ucVehicleType, 2);
    EXPECT_EQ(e.ucVehicleState, 1);
  }
  EXPECT_NE(WhiteList_DatabaseConnect.get(), nullptr);  // open after a hit, until the next operation
  ASSERT_EQ(WhiteList_GetCount(), 0);
  EXPECT_TRUE(WhiteList_DatabaseConnect == nullptr);
  EXPECT_EQ(usWhiteListUseCount, 1);
  EXPECT_EQ(usWhiteListFreeCount, 5119);
  EXPECT_EQ(Query(WhiteList_DatabaseFileName,
                  "SELECT quote(ucReserved1), quote(ucReserved2), quote(ucRecordType) FROM Table_WhiteList;"),
            "NULL|NULL|NULL\n");
}

// A u32 device second ends in 2106: a day number past it (38,753 is the
// first whose last second does not fit) saturates at 0xFFFFFFFF ("for ever")
// instead of wrapping to a date decades ago, while the days before keep
// their exact seconds.
TEST_F(PlateListTest, FarFutureWhiteListDaysSaturateInsteadOfWrapping) {
  struct Case {
    std::uint16_t last;
    std::uint32_t end;
  } cases[] = {
      {38751, 4294857599u},  // 2106-02-05 23:59:59, still exact
      {38752, 4294943999u},  // 2106-02-06 23:59:59, the last whole day
      {38753, 0xFFFFFFFFu},  // ends past 2106-02-07 06:28:15
      {40000, 0xFFFFFFFFu},  // once read as 1973
      {65535, 0xFFFFFFFFu},
  };
  Create(List::White);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.last);
    const std::string plate = "粤B" + std::to_string(c.last);
    const auto items = Bytes({WhiteItem(plate, 8766, c.last)});
    ASSERT_EQ(WhiteList_Refresh(items.data(), 28), 0);
    PlateListEntry e{};
    EXPECT_EQ(Find(List::White, plate, &e), 0);  // listed now, not expired
    EXPECT_EQ(std::uint32_t{e.ulEndDateTime}, c.end);
  }
}

TEST_F(PlateListTest, RefreshReplacesRemovesAndAppliesOnlyWholeItems) {
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    Create(l);
    auto add = [l](const std::string &plate) {
      return l == List::White ? WhiteItem(plate, 8000, 9000) : TimedItem(plate, kNow - 5, kNow + 5);
    };
    auto remove = [l](const std::string &plate) {
      return l == List::White ? WhiteItem(plate, 8000, 9000, 2) : TimedItem(plate, kNow - 5, kNow + 5, 2);
    };
    // Two whole items and a short tail: the tail is not read (ASan checks the
    // buffer is never overrun: it is exactly as long as the length given).
    auto three = Bytes({add("A1"), add("A2"), add("A3")});
    three.resize(28 * 2 + 27);
    ASSERT_EQ(Refresh(l, three.data(), static_cast<unsigned short>(three.size())), 0);
    EXPECT_EQ(Find(l, "A1"), 0) << Name(l);
    EXPECT_EQ(Find(l, "A2"), 0) << Name(l);
    EXPECT_EQ(Find(l, "A3"), 255) << Name(l);
    ASSERT_EQ(Refresh(l, three.data(), 0), 0);
    ASSERT_EQ(Refresh(l, three.data(), 27), 0);

    // Replace A1 (added twice, kept once) and remove A2; removing adds nothing.
    const auto change = Bytes({add("A1"), remove("A2"), remove("A9")});
    ASSERT_EQ(Refresh(l, change.data(), static_cast<unsigned short>(change.size())), 0);
    EXPECT_EQ(Find(l, "A2"), 255) << Name(l);
    EXPECT_EQ(Find(l, "A9"), 255) << Name(l);
    EXPECT_EQ(Query(FileOf(l), std::string("SELECT COUNT(*) FROM ") + TableOf(l) + ";"), "1\n") << Name(l);
  }
  EXPECT_EQ(usPreAuthorizationUseCount, 1);
  EXPECT_EQ(usPreAuthorizationFreeCount, 1279);
  EXPECT_EQ(usPrePaymentUseCount, 1);
}

TEST_F(PlateListTest, TimedListsStoreTheirOneByteFieldsByList) {
  Create(List::PreAuth);
  Create(List::PrePay);
  const auto items = Bytes({TimedItem("P1", kNow, kNow, 1, 0x0B)});
  ASSERT_EQ(PreAuthorization_Refresh(items.data(), 28), 0);
  ASSERT_EQ(PrePayment_Refresh(items.data(), 28), 0);

  PlateListEntry e{};
  std::memset(&e, 0x5A, sizeof e);
  std::memcpy(e.ucVehiclePlateNumber, Plate("P1").bytes, 10);
  ASSERT_EQ(PreAuthorization_FindRecordEx(&e), 0);
  EXPECT_EQ(e.ucLongType, 0);
  EXPECT_EQ(e.ucVehicleType, 0);
  EXPECT_EQ(e.ucVehicleState, 0x0B);  // the record type

  std::memset(&e, 0x5A, sizeof e);
  std::memcpy(e.ucVehiclePlateNumber, Plate("P1").bytes, 10);
  ASSERT_EQ(PrePayment_FindRecordEx(&e), 0);
  EXPECT_EQ(e.ucLongType, 0);
  EXPECT_EQ(e.ucVehicleType, 0);
  EXPECT_EQ(e.ucVehicleState, 0x5A);  // not stored: the caller's byte stays
  EXPECT_EQ(Query(PrePayment_DatabaseFileName, "SELECT quote(ucRecordType) FROM Table_PrePayment;"), "NULL\n");
}

TEST_F(PlateListTest, QuotesAndSqlInPlatesArePlainData) {
  const std::string plates[] = {"'; DROP T", "x' OR 1=1", std::string("\"\0'\0;", 5), "%s%n"};
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    Create(l);
    for (const auto &p : plates) Store(l, p);
    for (const auto &p : plates) {
      PlateListEntry e{};
      EXPECT_EQ(Find(l, p, &e), 0) << Name(l) << " " << p;
      EXPECT_EQ(PlateOf(e.ucVehiclePlateNumber), Plate(p).str());
    }
    EXPECT_EQ(Find(l, "x"), 255) << Name(l);
  }
  ASSERT_EQ(WhiteList_GetCount(), 0);
  EXPECT_EQ(usWhiteListUseCount, 4);
}

// -------------------------------------------------------------- clear --

// Ends are unsigned device-clock times held in their signed form: an end of
// 2^31 or later (0xFFFFFFFF: no expiry) is not "before now".
TEST_F(PlateListTest, ClearDeletesOnlyEndsBeforeNowReadUnsigned) {
  struct Case {
    std::uint32_t now;
    std::vector<std::pair<std::uint32_t, bool>> ends;  // end, kept
  };
  const Case cases[] = {
      {kNow, {{kNow - 1, false}, {kNow, true}, {0x80000000u, true}, {0xFFFFFFFFu, true}, {0, false}}},
      {0x90000000u,
       {{0x7FFFFFFFu, false}, {0x8FFFFFFFu, false}, {0x90000000u, true}, {0xFFFFFFFFu, true}, {kNow, false}}},
  };
  for (const Case &c : cases) {
    ulSystemTimerCount = c.now;
    for (List l : {List::White, List::PreAuth, List::PrePay}) {
      Create(l);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < c.ends.size(); ++i) {
        const std::string plate = "E" + std::to_string(i);
        const std::uint32_t end = c.ends[i].first;
        kept += c.ends[i].second ? 1 : 0;
        if (l == List::White) {
          // The white list's days cannot express every end: write the row directly.
          Query(WhiteList_DatabaseFileName, "INSERT INTO Table_WhiteList(ucVehiclePlateNumber, ulStartDateTime, "
                                            "ulEndDateTime) VALUES ('" + plate + "', 0, " +
                                                std::to_string(static_cast<std::int32_t>(end)) + ");");
        } else {
          const auto items = Bytes({TimedItem(plate, 0, end)});
          ASSERT_EQ(Refresh(l, items.data(), 28), 0);
        }
      }
      const unsigned char rc = l == List::White     ? WhiteList_Clear()
                               : l == List::PreAuth ? PreAuthorization_ClearRecord()
                                                    : PrePayment_ClearRecord();
      ASSERT_EQ(rc, 0) << Name(l);
      const unsigned short used = l == List::White     ? usWhiteListUseCount
                                  : l == List::PreAuth ? usPreAuthorizationUseCount
                                                       : usPrePaymentUseCount;
      EXPECT_EQ(used, kept) << Name(l) << " now " << c.now;
      for (std::size_t i = 0; i < c.ends.size(); ++i) {
        const std::string present =
            Query(FileOf(l), std::string("SELECT COUNT(*) FROM ") + TableOf(l) +
                                 " WHERE substr(ucVehiclePlateNumber,1,2)='E" + std::to_string(i) + "';");
        EXPECT_EQ(present, c.ends[i].second ? "1\n" : "0\n") << Name(l) << " end " << c.ends[i].first;
      }
    }
  }
  EXPECT_TRUE(WhiteList_DatabaseConnect == nullptr);
  EXPECT_NE(PreAuthorization_DatabaseConnect.get(), nullptr);
}

// ------------------------------------------------------------- errors --

// A pre-payment piece finds the table closed (its count failed) or not made
// (the card refused the first sign-in's re-creation): the closed table is
// opened, the unmade one made anew (its old rows go, as the sign-in meant),
// and the piece stored; the pieces after it go on in that table.
TEST_F(PlateListTest, APrePaymentPieceOpensAClosedTableAndMakesOneTheCardKeptFromBeingMade) {
  const auto first = Bytes({TimedItem("Q1", 0, kNow + 100)});
  ASSERT_EQ(PrePayment_DatabaseConnect.get(), nullptr);
  EXPECT_EQ(PrePayment_Refresh(first.data(), 28), 0);
  EXPECT_EQ(usPrePaymentUseCount, 1);
  EXPECT_EQ(Find(List::PrePay, "Q1"), 0);

  // The re-creation refused (a directory holds the name), then the old file
  // back, opened with its rows by the count.
  PrePayment_DatabaseConnect.reset();
  std::filesystem::rename(PrePayment_DatabaseFileName, "old");
  std::filesystem::create_directory(PrePayment_DatabaseFileName);
  EXPECT_EQ(PrePayment_Initialize(), 255);
  const auto second = Bytes({TimedItem("Q2", 0, kNow + 100)});
  EXPECT_EQ(PrePayment_Refresh(second.data(), 28), 255) << "no room yet";
  std::filesystem::remove(PrePayment_DatabaseFileName);
  std::filesystem::rename("old", PrePayment_DatabaseFileName);
  ASSERT_EQ(PrePayment_GetCount(), 0);
  EXPECT_EQ(Find(List::PrePay, "Q1"), 0);

  EXPECT_EQ(PrePayment_Refresh(second.data(), 28), 0);
  EXPECT_TRUE(Logged("  PrePayment_Refresh: ./WUV80XN.Database.PrePayment made anew\n"));
  EXPECT_EQ(usPrePaymentUseCount, 1);
  EXPECT_EQ(Find(List::PrePay, "Q1"), 255) << "a row of the list before the sign-in";
  EXPECT_EQ(Find(List::PrePay, "Q2"), 0);
  const auto third = Bytes({TimedItem("Q3", 0, kNow + 100)});
  EXPECT_EQ(PrePayment_Refresh(third.data(), 28), 0);
  EXPECT_EQ(usPrePaymentUseCount, 2) << "made anew once only";
  EXPECT_EQ(Find(List::PrePay, "Q2"), 0);
}

TEST_F(PlateListTest, ClosedTablesAndBadFilesGiveErrorResults) {
  PlateListEntry e{};
  const auto items = Bytes({TimedItem("Q1", 0, kNow)});
  // A pre-payment piece opens a closed table first: here it cannot.
  std::filesystem::create_directory(PrePayment_DatabaseFileName);
  struct Case {
    const char *log;
    unsigned char result;
  };
  const Case cases[] = {
      {"  PreAuthorization_Refresh: PreAuthorization_DatabaseConnect=NULL ./WUV80XN.Database.PreAuthorization "
       "Failed\n",
       PreAuthorization_Refresh(items.data(), 28)},
      {"  PrePayment_Refresh: PrePayment_DatabaseConnect=NULL ./WUV80XN.Database.PrePayment Failed\n",
       PrePayment_Refresh(items.data(), 28)},
      {"  PreAuthorization_FindRecordEx: PreAuthorization_DatabaseConnect=NULL ./WUV80XN.Database.PreAuthorization "
       "Failed\n",
       PreAuthorization_FindRecordEx(&e)},
      {"  PrePayment_FindRecordEx: PrePayment_DatabaseConnect=NULL ./WUV80XN.Database.PrePayment Failed\n",
       PrePayment_FindRecordEx(&e)},
      {"  PrePayment_ClearRecord: PrePayment_DatabaseConnect=NULL ./WUV80XN.Database.PrePayment Failed\n",
       PrePayment_ClearRecord()},
      {"  PreAuthorization_AddRecord: PreAuthorization_DatabaseConnect=NULL ./WUV80XN.Database.PreAuthorization "
       "Failed\n",
       PreAuthorization_AddRecord(&e)},
      {"  WhiteList_Add: WhiteList_DatabaseConnect=NULL ./WUV80XN.Database.WhiteList Failed\n", WhiteList_Add(&e)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, 255) << c.log;
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  std::filesystem::remove(PrePayment_DatabaseFileName);
  EXPECT_EQ(PreAuthorization_FindRecord(), 255);
  EXPECT_EQ(PrePayment_FindRecord(), 255);

  // A white-list file that is not a database: looked up as a miss; a
  // refresh cannot store its item and says so (254); the count sets the file
  // aside with its bytes and starts an empty table.
  const std::string garbage(2048, 'W');
  jux::test::WriteFile("WUV80XN.Database.WhiteList", garbage);
  EXPECT_EQ(Find(List::White, "Q1"), 255);
  const auto white = Bytes({WhiteItem("Q1", 1, 2)});
  EXPECT_EQ(WhiteList_Refresh(white.data(), 28), 254);
  EXPECT_TRUE(Logged("  WhiteList_Add: sqlite3_step Fail in insert into :./WUV80XN.Database.WhiteList\n"));
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.WhiteList"), garbage);
  EXPECT_EQ(WhiteList_GetCount(), 0);
  EXPECT_TRUE(Logged("  WhiteList_GetCount: ./WUV80XN.Database.WhiteList is not a usable database (26), moved aside "
                     "to ./WUV80XN.Database.WhiteList.20240309160000\n"));
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Database.WhiteList.20240309160000"), garbage);
  EXPECT_EQ(WhiteList_Clear(), 0);
  EXPECT_TRUE(WhiteList_DatabaseConnect == nullptr);

  // A white-list path that cannot be opened at all.
  std::filesystem::remove("WUV80XN.Database.WhiteList");
  std::filesystem::create_directory("WUV80XN.Database.WhiteList");
  EXPECT_EQ(WhiteList_Refresh(white.data(), 28), 255);
  EXPECT_TRUE(Logged("  WhiteList_Refresh: sqlite3_open ./WUV80XN.Database.WhiteList Failed"));
  EXPECT_EQ(Find(List::White, "Q1"), 255);
  EXPECT_TRUE(Logged("  WhiteList_FindRecordEx: sqlite3_open ./WUV80XN.Database.WhiteList Failed"));
  EXPECT_EQ(WhiteList_Clear(), 255);
  EXPECT_EQ(WhiteList_GetCount(), 255);
}

// A piece that replaces six plates and adds one, cut by a power cut before
// each commit of the table in turn: no plate is ever missing, and the table
// holds the piece all old or all new. The last run applies it whole.
TEST_F(PlateListTest, APowerCutInsideARefreshLosesNoPlate) {
  const std::vector<std::string> plates = {"P1", "P2", "P3", "P4", "P5", "P6"};
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    SCOPED_TRACE(Name(l));
    const bool white = l == List::White;
    auto item = [white](const std::string &plate, bool fresh) {
      return white ? WhiteItem(plate, 8000, fresh ? 9001 : 9000)
                   : TimedItem(plate, kNow - 1000, fresh ? kNow + 5000 : kNow + 1000);
    };
    const std::uint32_t oldEnd = white ? 9000u * 86400u + 946771199u : kNow + 1000;
    const std::uint32_t newEnd = white ? 9001u * 86400u + 946771199u : kNow + 5000;
    std::vector<PlateListItem> before, piece;
    for (const std::string &p : plates) {
      before.push_back(item(p, false));
      piece.push_back(item(p, true));
    }
    piece.push_back(item("N1", true));
    const auto oldBytes = Bytes(before);
    const auto pieceBytes = Bytes(piece);

    int status = jux::test::kCut;
    for (int k = 1; status == jux::test::kCut && k < 40; ++k) {
      SCOPED_TRACE("cut before commit " + std::to_string(k));
      Create(l);
      ASSERT_EQ(Refresh(l, oldBytes.data(), static_cast<unsigned short>(oldBytes.size())), 0);
      status = jux::test::RunInChild([&, k] {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(HookCommits));
        CloseAll();
        if (!white && (l == List::PreAuth ? PreAuthorization_GetCount() : PrePayment_GetCount()) != 0) return 90;
        g_cutAtCommit = k;
        return static_cast<int>(Refresh(l, pieceBytes.data(), static_cast<unsigned short>(pieceBytes.size())));
      });
      ASSERT_TRUE(status == jux::test::kCut || status == 0) << status;
      CloseAll();
      if (!white) {
        ASSERT_EQ(l == List::PreAuth ? PreAuthorization_GetCount() : PrePayment_GetCount(), 0);
      }
      int fresh = 0;
      for (const std::string &p : plates) {
        PlateListEntry e{};
        EXPECT_EQ(Find(l, p, &e), 0) << p << " missing";
        EXPECT_TRUE(e.ulEndDateTime == oldEnd || e.ulEndDateTime == newEnd) << p;
        fresh += e.ulEndDateTime == newEnd ? 1 : 0;
      }
      const bool added = Find(l, "N1") == 0;
      EXPECT_TRUE((fresh == 0 && !added) || (fresh == 6 && added)) << fresh << " of 6 replaced, N1 " << added;
      if (status == 0) {
        EXPECT_TRUE(added);
      }
    }
    EXPECT_EQ(status, 0) << "the piece never finished";
  }
}

// A plate whose replacement the table refuses keeps its old row: the piece
// is reported as not applied (and asked for again), and the plate stays
// valid meanwhile.
TEST_F(PlateListTest, ARefusedReplacementKeepsThePlatesOldRow) {
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    SCOPED_TRACE(Name(l));
    Create(l);
    auto add = [l](const std::string &plate, std::uint16_t lastDay, std::uint32_t end) {
      return l == List::White ? WhiteItem(plate, 8000, lastDay) : TimedItem(plate, kNow - 5, end);
    };
    const auto old = Bytes({add("BAD1", 9000, kNow + 5), add("G1", 9000, kNow + 5)});
    ASSERT_EQ(Refresh(l, old.data(), static_cast<unsigned short>(old.size())), 0);
    Query(FileOf(l), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + TableOf(l) +
                         " WHEN substr(NEW.ucVehiclePlateNumber, 1, 3) = 'BAD' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const auto piece = Bytes({add("BAD1", 9001, kNow + 50), add("G1", 9001, kNow + 50), add("G2", 9001, kNow + 50)});
    EXPECT_EQ(Refresh(l, piece.data(), static_cast<unsigned short>(piece.size())), 254);
    PlateListEntry e{};
    EXPECT_EQ(Find(l, "BAD1", &e), 0);
    const std::uint32_t end = e.ulEndDateTime;  // a packed field: read by value
    EXPECT_EQ(end, l == List::White ? 9000u * 86400u + 946771199u : kNow + 5);
    EXPECT_EQ(Find(l, "G1", &e), 0);
    EXPECT_EQ(Find(l, "G2"), 0);
  }
  EXPECT_EQ(usPreAuthorizationUseCount, 3);
  EXPECT_EQ(usPrePaymentUseCount, 3);
}

// A list refresh in which an insert fails reports 254, so the downloads keep
// their stored version and fetch the list again; the items that could be
// stored are stored. A refresh whose inserts all succeed still reports 0.
TEST_F(PlateListTest, RefreshWithAFailedInsertReportsIt) {
  for (List l : {List::White, List::PreAuth, List::PrePay}) {
    SCOPED_TRACE(Name(l));
    Create(l);
    // The table refuses one plate, as a full or damaged file would refuse it.
    Query(FileOf(l), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + TableOf(l) +
                         " WHEN substr(NEW.ucVehiclePlateNumber, 1, 3) = 'BAD' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    auto add = [l](const std::string &plate) {
      return l == List::White ? WhiteItem(plate, 8000, 9000) : TimedItem(plate, kNow - 5, kNow + 5);
    };
    const auto mixed = Bytes({add("G1"), add("BAD1"), add("G2")});
    EXPECT_EQ(Refresh(l, mixed.data(), static_cast<unsigned short>(mixed.size())), 254);
    EXPECT_EQ(Find(l, "G1"), 0);
    EXPECT_EQ(Find(l, "G2"), 0);
    EXPECT_EQ(Find(l, "BAD1"), 255);
    const auto good = Bytes({add("G3"), add("G1")});
    EXPECT_EQ(Refresh(l, good.data(), static_cast<unsigned short>(good.size())), 0);
    EXPECT_EQ(Find(l, "G3"), 0);
    // Removing a plate inserts nothing, so nothing can fail.
    const auto removal = Bytes({l == List::White ? WhiteItem("BAD1", 8000, 9000, 2)
                                                 : TimedItem("BAD1", kNow - 5, kNow + 5, 2)});
    EXPECT_EQ(Refresh(l, removal.data(), 28), 0);
  }
}

}  // namespace
}  // namespace foundation_WhiteList_test
