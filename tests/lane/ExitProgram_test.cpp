// The real lane controller at an exit lane (ParaBusiness_RoadWayType 2)
// against the camera stand-in.
// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// A pre-paid plate opens the barrier with "已付费" and the see-off phrase, a
// temporary vehicle in out mode 1 is refused with the pay-or-authorise
// speech. The pre-payment list is the program's own table file, written here
// before it starts, as a list download would have left it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ProgramFixture.h"
#include "dez_ezeder.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_ExitProgram_test {

inline namespace local {

using rig::Eventually;

// GBK bytes of the plates and the colour word.
const std::string kPrePaid = "\xD4\xC1\x42\x31\x32\x33\x34\x35";    // 粤B12345
const std::string kTemporary = "\xD4\xC1\x43\x35\x34\x33\x32\x31";  // 粤C54321
const std::string kBlue = "\xC0\xB6\xC9\xAB";                      // 蓝色

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

// The pre-payment table as the lane controller keeps it: the plate as 10
// bytes of text, device-clock times in their signed 32-bit form, one-byte
// fields as one byte of text.
bool WritePrePayment(const std::string &plate, uint32_t start, uint32_t end) {
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open("WUV80XN.Database.PrePayment", &db) == SQLITE_OK &&
            sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS Table_PrePayment(ucVehiclePlateNumber TEXT PRIMARY KEY, "
                         "ulStartDateTime INT, ulEndDateTime INT, ucVehicleType TEXT, ucVehicleState TEXT, "
                         "ucRecordType TEXT);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt *st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO Table_PrePayment(ucVehiclePlateNumber, ulStartDateTime, ulEndDateTime, "
                                "ucVehicleType, ucVehicleState) VALUES (?,?,?,?,?)",
                                -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    char field[10] = {};
    memcpy(field, plate.data(), std::min<size_t>(10, plate.size()));
    const char zero = 0;
    sqlite3_bind_text(st, 1, field, 10, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, static_cast<int32_t>(start));
    sqlite3_bind_int(st, 3, static_cast<int32_t>(end));
    sqlite3_bind_text(st, 4, &zero, 1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, &zero, 1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

class ExitProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    // An exit lane without loops: every plate is decided at once; temporary
    // vehicles must have paid or been authorised (out mode 1).
    lane.WriteDynamic("ParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=1\n");
    // Paid for as long as the device clock can count.
    ASSERT_TRUE(WritePrePayment(kPrePaid, 0, 0xFFFFFFFFu));
  }
  void Start() { ASSERT_NO_FATAL_FAILURE(StartAndWaitForBoard()); }
  std::vector<boardsim::BoardMessage> Board() { return lane.Board(); }
  // Every LED line and spoken text the board was told, in order (UTF-8).
  std::vector<std::string> BoardTexts() {
    std::vector<std::string> out;
    for (const auto &m : Board()) {
      for (const auto &line : m.lines) out.push_back(line.text);
      for (const auto &text : m.texts) out.push_back(text);
    }
    return out;
  }
  bool Told(const std::string &text) {
    for (const std::string &t : BoardTexts())
      if (t == text) return true;
    return false;
  }
  bool PushPlate(const std::string &plate) {
    return lane.PushPlate(plate, kBlue);
  }
  std::string Log() { return lane.Log(); }
  std::string Described() {
    std::string all;
    for (const auto &m : Board()) all += boardsim::DescribeBoardMessage(m) + "\n";
    return all;
  }
};

TEST_F(ExitProgram, PrePaidPlateLeavesAndTemporaryVehicleMustPayFirst) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Openings(), 0u);

  // The pre-paid vehicle: "已付费" with the see-off phrase, spoken, and the
  // barrier opens.
  ASSERT_TRUE(PushPlate(kPrePaid));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << Described() << Log();
  EXPECT_TRUE(Told(U8(u8"粤B12345"))) << Described();
  EXPECT_TRUE(Told(U8(u8"已付费，欢迎再次光临"))) << Described();
  EXPECT_TRUE(Told(U8(u8"欢迎再次光临"))) << Described();
  EXPECT_NE(Log().find("Vehicle plate detect PrePayment Plate=" + U8(u8"粤B12345") + ", Start Date="),
            std::string::npos)
      << Log();

  // The temporary vehicle: refused with the pay-or-authorise wording; the
  // barrier stays shut.
  ASSERT_TRUE(PushPlate(kTemporary));
  ASSERT_TRUE(Eventually([&] { return Told(U8(u8"请付费或授权后出场，如识别错请倒车虫试")); }, 10000))
      << Described() << Log();
  EXPECT_TRUE(Told(U8(u8"粤C54321"))) << Described();
  EXPECT_TRUE(Told(U8(u8"禁止出场"))) << Described();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Openings(), 1u) << "no opening for the unpaid vehicle";

  // The pre-paid vehicle's pass is stored (record type 6, decided by the
  // lane); the refused one has stored nothing.
  ASSERT_TRUE(Eventually([&] { return !StoredPasses().empty(); }, 10000)) << Log();
  EXPECT_EQ(StoredPasses(), (std::vector<std::string>{kPrePaid + " 6 0"}));
}

}  // namespace
}  // namespace lane_ExitProgram_test
