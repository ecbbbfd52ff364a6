// The plate queue between the camera's callback thread and the lane logic:
// what the plate callback stores, how the reader classifies, which entry the
// lane gets, and that the queue loses (never blocks, never tears) when the
// reader falls behind.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"
#include "JuxVehiclePlateDetect.h"
#include "adapter_support.h"
#include "camera_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_PlateQueue_test {

inline namespace local {

using camtest::gbk;
using camtest::plate_of;
using jux::test::AllLogs;
using jux::test::CountOf;

class PlateQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camtest::reset_lane_adapter();
    tDeviceParameterDynamicInfo = {};
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    tDeviceParameterRunningInfo = {};
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    Drain();
  }
  void TearDown() override {
    Parameter_DebugPrintInformationFlag = 0;
    Drain();
  }
  static void Drain() { VehiclePlateDetect_QueueRead.store(VehiclePlateDetect_QueueWrite.load()); }
  // A plate as the camera reports it (UTF-8 test text turned into GBK).
  static void Push(const std::string &plateUtf8, const std::string &colourUtf8 = "蓝色", long time = 1700000000) {
    Camera_PutPlate(gbk(plateUtf8).c_str(), gbk(colourUtf8).c_str(), 1, 0, 0, time, 1);
  }
  std::string Log() const { return AllLogs(dir_.path()); }

  jux::test::TempWorkDir dir_;
};

TEST_F(PlateQueueTest, CallbackStoresPlateColourAndTime) {
  struct Case {
    std::string plate;   // raw bytes as the camera sends them
    std::string colour;  // UTF-8
    std::string stored;  // raw bytes expected in the 10-byte field
    unsigned char colourCode;
  };
  const std::string urgent = gbk("急");
  const std::vector<Case> cases = {
      {gbk("京A12345"), "蓝色", gbk("京A12345"), 1},
      {gbk("京A12345"), "黄色", gbk("京A12345"), 2},
      {gbk("京A12345"), "黑色", gbk("京A12345"), 3},
      {gbk("京A12345"), "绿色", gbk("京A12345"), 4},
      {gbk("京A12345"), "白色", gbk("京A12345"), 5},
      {gbk("京A12345"), "红色", gbk("京A12345"), 0},
      {gbk("京A12345"), "蓝色色", gbk("京A12345"), 0},  // exact comparison only
      // 11 bytes whose last character is "急": the character is not cut in half.
      {gbk("京A123456") + urgent, "蓝色", gbk("京A123456"), 1},
      // 11 bytes ending in anything else keep their first 10 bytes.
      {gbk("京A1234567") + "8", "蓝色", gbk("京A1234567"), 1},
      {"ABCDEFGHIJ", "蓝色", "ABCDEFGHIJ", 1},  // exactly 10 bytes: whole
      {"ABCDEFGHIJKLMNO", "蓝色", "ABCDEFGHIJ", 1},
  };
  for (const Case &c : cases) {
    Camera_PutPlate(c.plate.c_str(), gbk(c.colour).c_str(), 1, 0, 0, 1700000000, 1);
    ASSERT_NE(VehiclePlateDetect_QueueRead.load(), VehiclePlateDetect_QueueWrite.load());
    const uint16_t slot = VehiclePlateDetect_QueueRead.load();
    VehiclePlateEntry raw{};
    for (size_t i = 0; i < sizeof raw; ++i)
      reinterpret_cast<unsigned char *>(&raw)[i] = VehiclePlateDetect_QueueBuffer[slot].bytes[i].load();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw.ucVehiclePlateNumber), c.stored.size()), c.stored)
        << c.plate;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw.ucVehiclePlateNumber) + c.stored.size(),
                          10 - c.stored.size()),
              std::string(10 - c.stored.size(), '\0'))
        << c.plate;
    EXPECT_EQ(raw.ucVehicleColor, c.colourCode) << c.colour;
    EXPECT_EQ(raw.ucPlateType, 0);
    EXPECT_EQ(uint32_t{raw.ulDateTime}, 1700000000u);  // usTimeZoneDefault 8: camera time unchanged
    const VehiclePlateEntry zeros{};
    EXPECT_EQ(std::memcmp(raw.ucVehiclePlateAuxNumber, zeros.ucVehiclePlateAuxNumber, 10), 0);
    EXPECT_EQ(std::memcmp(&raw.usReserved, &zeros.usReserved, sizeof raw - offsetof(VehiclePlateEntry, usReserved)),
              0);
    Drain();
  }
}

TEST_F(PlateQueueTest, CaptureTimeGetsTheSystemOffsetOnlyInLocalCalendar) {
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC
  tzset();
  VehiclePlateEntry e{};
  usTimeZoneDefault = 0;
  Push("京A12345", "蓝色", 1700000000);
  ASSERT_EQ(VehiclePlateDetect_QianYi(&e), 1);
  EXPECT_EQ(uint32_t{e.ulDateTime}, 1700000000u + 28800u);
  usTimeZoneDefault = 8;
  Push("京A12345", "蓝色", 1700000000);
  ASSERT_EQ(VehiclePlateDetect_QianYi(&e), 1);
  EXPECT_EQ(uint32_t{e.ulDateTime}, 1700000000u);
}

TEST_F(PlateQueueTest, CallbackLogLineNamesEveryCodeAndStaysInsideTheVocabularies) {
  Camera_PutPlate(gbk("京A12345").c_str(), gbk("蓝色").c_str(), 1, 1, 23, 1700000000, 12);
  Camera_PutPlate(gbk("京B12345").c_str(), gbk("黄色").c_str(), -1, 2, 0, 1700000000, 0);
  // Codes outside every table (a camera of another firmware).
  Camera_PutPlate(gbk("京C12345").c_str(), gbk("紫色").c_str(), 10, 3, 24, 1700000000, 13);
  Camera_PutPlate(gbk("京D12345").c_str(), gbk("紫色").c_str(), -2, -1, -1, 1700000000, -1);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, gbk("  OnPlate: 京A12345,蓝色,蓝色,脱机_软触发+过期白名单,车尾方向,重型货车\n")), 1u) << log;
  EXPECT_EQ(CountOf(log, gbk("  OnPlate: 京B12345,黄色,未知,实时_硬触发+临时车辆,车头和车尾方向,未知\n")), 1u);
  EXPECT_EQ(CountOf(log, gbk("  OnPlate: 京C12345,紫色,未知,未知,未知,未知\n")), 1u);
  EXPECT_EQ(CountOf(log, gbk("  OnPlate: 京D12345,紫色,未知,未知,未知,未知\n")), 1u);
  // The vocabularies themselves, byte for byte.
  EXPECT_EQ(std::string(Camera_ColorName(5)), gbk("夜间深色"));
  EXPECT_EQ(std::string(Camera_ColorName(9)), gbk("黄色"));
  EXPECT_EQ(std::string(Camera_AlarmTypeName(9)), gbk("脱机_硬触发+临时车辆"));
  EXPECT_EQ(std::string(Camera_VehicleTypeName(7)), "SUV");
  EXPECT_EQ(std::string(Camera_DirectionName(0)), gbk("车头方向"));
}

TEST_F(PlateQueueTest, ReaderClassifiesByTheFirstRuleThatApplies) {
  struct Case {
    std::string plate;   // UTF-8
    std::string colour;  // UTF-8
    uint8_t result;
    uint8_t code;
    std::string stored;  // UTF-8 plate after the reader
  };
  const std::vector<Case> cases = {
      {"京A12345", "蓝色", 1, 2, "京A12345"},
      {"京A12345", "黄色", 1, 1, "京A12345"},
      {"京A12345", "黑色", 1, 6, "京A12345"},
      {"京A12345", "白色", 1, 99, "京A12345"},
      {"京A12345", "绿色", 1, 99, "京A12345"},
      {"京012345", "蓝色", 1, 23, "京O12345"},  // police plate read with a zero
      {"京O12345", "蓝色", 1, 23, "京O12345"},
      {"京o12345", "蓝色", 1, 23, "京o12345"},
      {"京A1234警", "蓝色", 1, 23, "京A1234警"},
      {"京A123使警", "蓝色", 1, 23, "京A123使警"},
      {"京A1234使", "黑色", 1, 3, "京A1234使"},
      {"京A1234领", "黑色", 1, 4, "京A1234领"},
      {"京A1234学", "黄色", 1, 16, "京A1234学"},
      {"京A1234军", "蓝色", 1, 32, "京A1234军"},
      {"WJ12345", "白色", 1, 31, "WJ12345"},
      {"WJ1234警", "白色", 1, 23, "WJ1234警"},  // an earlier rule wins
      {"京AD12345", "绿色", 1, 52, "京AD12345"},
      {"京A12345D", "绿色", 1, 51, "京A12345D"},
      {"京A12345F", "绿色", 1, 51, "京A12345F"},
      {"京A123455", "绿色", 1, 52, "京A123455"},
      {"", "蓝色", 2, 41, ""},
      {"无牌车", "蓝色", 2, 41, ""},
      {"_无_", "蓝色", 2, 41, ""},
      {"无车牌", "蓝色", 2, 41, ""},
      {"-", "蓝色", 2, 41, ""},
      {"--", "蓝色", 1, 2, "--"},  // only the exact texts mean "no plate"
  };
  for (const Case &c : cases) {
    Push(c.plate, c.colour);
    VehiclePlateEntry e;
    std::memset(&e, 0xEE, sizeof e);
    EXPECT_EQ(VehiclePlateDetect_QianYi(&e), c.result) << c.plate;
    EXPECT_EQ(e.ucPlateType, c.code) << c.plate;
    EXPECT_EQ(plate_of(e.ucVehiclePlateNumber), gbk(c.stored)) << c.plate;
    if (c.result == 2) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(e.ucVehiclePlateNumber), 10), std::string(10, '\0'));
    }
  }
  // Empty queue: 0 and the output is left alone.
  VehiclePlateEntry untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(VehiclePlateDetect_QianYi(&untouched), 0);
  EXPECT_EQ(untouched.ucVehiclePlateNumber[0], 0x5A);
  EXPECT_EQ(untouched.ucPlateType, 0x5A);
}

TEST_F(PlateQueueTest, DictionaryNamesTheCodes) {
  EXPECT_EQ(std::string(VehiclePlateType_Name(2)), gbk("小型汽车蓝底白字"));
  EXPECT_EQ(std::string(VehiclePlateType_Name(41)), gbk("无号牌"));
  EXPECT_EQ(std::string(VehiclePlateType_Name(51)), gbk("大型新能源汽车号牌左侧黄色右侧绿色双拼色底黑字"));
  EXPECT_EQ(std::string(VehiclePlateType_Name(99)), gbk("其他号牌"));
  EXPECT_EQ(std::string(VehiclePlateType_Name(28)), "");
  EXPECT_EQ(std::string(VehiclePlateType_Name(127)), "");
  EXPECT_EQ(std::string(VehiclePlateType_Name(200)), "");
}

// The main/auxiliary choice of the lane's plate reader, row by row.
TEST_F(PlateQueueTest, GetPlateChoosesBetweenMainAndAuxiliary) {
  struct Row {
    uint8_t mainKind;  // 0 nothing taken, 1 a plate, 2 no plate
    uint8_t auxKind;
    uint8_t result;
    bool outIsAux;
    std::string auxPlate;  // UTF-8, auxiliary plate of the output
  };
  const std::string kMain = "京A11111";
  const std::string kAux = "京B22222";
  const std::vector<Row> rows = {
      {0, 0, 0, false, ""},       {0, 1, 1, true, kAux},      {0, 2, 255, true, ""},
      {1, 0, 1, false, ""},       {1, 1, 1, false, kAux},     {1, 2, 1, false, ""},
      {2, 0, 255, false, ""},     {2, 1, 1, true, kAux},      {2, 2, 255, false, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "main " << int(r.mainKind) << " aux " << int(r.auxKind));
    Drain();
    tDeviceParameterRunningInfo.ParaCommunication_Status = 0;
    // "Nothing taken" for the main reader: it is not fitted, so the one
    // waiting entry goes to the auxiliary reader (and vice versa).
    tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = r.mainKind != 0 || r.auxKind == 0;
    tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = r.auxKind != 0 ? '1' : 0;
    if (r.mainKind != 0) Push(r.mainKind == 1 ? kMain : "无牌车");
    if (r.auxKind != 0) Push(r.auxKind == 1 ? kAux : "无牌车");

    VehiclePlateEntry out;
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(VehiclePlateDetect_GetPlate(&out), r.result);
    if (r.result == 0) {
      EXPECT_EQ(out.ucPlateType, 0x77);
      continue;
    }
    const uint8_t kind = r.outIsAux ? r.auxKind : r.mainKind;
    EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), kind == 1 ? gbk(r.outIsAux ? kAux : kMain) : "");
    EXPECT_EQ(out.ucPlateType, kind == 1 ? 2 : 41);
    EXPECT_EQ(plate_of(out.ucVehiclePlateAuxNumber), gbk(r.auxPlate));
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status & 0x100, r.mainKind != 0 ? 0x100 : 0);
    EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status & 0x200, r.auxKind != 0 ? 0x200 : 0);
  }
  const std::string log = Log();
  EXPECT_GE(CountOf(log, gbk("  VehiclePlateDetect_GetPlate: Vehicle plate Main detect OK, Plate=京A11111, "
                             "Color=2(小型汽车蓝底白字)\n")),
            1u)
      << log;
  EXPECT_GE(CountOf(log, gbk("  VehiclePlateDetect_GetPlate: Vehicle plate Main detect Error, Plate=, Color=41(无号牌)\n")),
            1u);
  EXPECT_GE(CountOf(log, gbk("  VehiclePlateDetect_GetPlate: Vehicle plate Aux detect OK, Plate=京B22222, "
                             "Color=2(小型汽车蓝底白字)\n")),
            1u);
  EXPECT_GE(CountOf(log, gbk("  VehiclePlateDetect_GetPlate: Vehicle plate Aux detect Error, Plate=, Color=41(无号牌)\n")),
            1u);
  // With both readers the main line comes first, the auxiliary one next.
  bool mainThenAux = false;
  const std::string mainOk = gbk("Main detect OK, Plate=京A11111");
  for (size_t at = log.find(mainOk); at != std::string::npos && !mainThenAux; at = log.find(mainOk, at + 1)) {
    const size_t next = log.find('\n', at) + 1;
    mainThenAux = log.substr(next, log.find('\n', next) - next).find(gbk("Aux detect OK, Plate=京B22222")) !=
                  std::string::npos;
  }
  EXPECT_TRUE(mainThenAux);
}

TEST_F(PlateQueueTest, TenBytePlateIsLoggedWithoutRunningPastItsField) {
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 1;
  Push("ABCDEFGHIJKL");
  VehiclePlateEntry out{};
  ASSERT_EQ(VehiclePlateDetect_GetPlate(&out), 1);
  EXPECT_EQ(CountOf(Log(), "Plate=ABCDEFGHIJ, Color=52("), 1u);
}

TEST_F(PlateQueueTest, ReaderThatFallsBehindLosesPlatesInsteadOfBlocking) {
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 1;
  VehiclePlateEntry out{};
  // Fifteen waiting plates are all delivered, oldest first.
  for (int i = 0; i < 15; ++i) Push("AB" + std::to_string(100 + i));
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(VehiclePlateDetect_GetPlate(&out), 1);
    EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), "AB" + std::to_string(100 + i));
  }
  EXPECT_EQ(VehiclePlateDetect_GetPlate(&out), 0);
  // Sixteen make the queue look empty; the seventeenth is the only one read.
  for (int i = 0; i < 16; ++i) Push("BB" + std::to_string(100 + i));
  EXPECT_EQ(VehiclePlateDetect_GetPlate(&out), 0);
  Push("CC17");
  ASSERT_EQ(VehiclePlateDetect_GetPlate(&out), 1);
  EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), "CC17");
  EXPECT_EQ(VehiclePlateDetect_GetPlate(&out), 0);
}

TEST_F(PlateQueueTest, NoReaderFittedTakesNothing) {
  for (int i = 0; i < 40; ++i) Push("D" + std::to_string(i));
  VehiclePlateEntry out{};
  EXPECT_EQ(VehiclePlateDetect_GetPlate(&out), 0);
  EXPECT_EQ(tDeviceParameterRunningInfo.ParaCommunication_Status, 0);
  EXPECT_EQ(VehiclePlateDetect_WenTong(), 0);
  EXPECT_EQ(VehiclePlateDetect_XinLuWei(), 0);
  EXPECT_EQ(VehiclePlateDetect_ZhenShi(), 0);
}

// The plates waiting in the queue are looked at without taking any: a
// plate other than the given one, as the reader would hand them out (a
// police plate's zero read as O, a no-plate result as the empty plate), or a
// slot the writer is in, counts as another plate.
TEST_F(PlateQueueTest, WaitingPlatesAreLookedAtWithoutBeingTaken) {
  Parameter_DebugPrintInformationFlag = 0;
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 1;
  struct Case {
    const char *name;
    std::vector<std::string> waiting;  // UTF-8
    std::string given;                 // UTF-8 plate (10 bytes, NUL-padded)
    bool other;
  } cases[] = {
      {"nothing waits", {}, "京A12345", false},
      {"the same plate", {"京A12345", "京A12345"}, "京A12345", false},
      {"the same police plate read with a zero", {"京012345"}, "京O12345", false},
      {"another plate behind the same", {"京A12345", "京B54321"}, "京A12345", true},
      {"a vehicle without plate", {"无牌车"}, "京A12345", true},
      {"no plate for a vehicle without plate", {"-"}, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Drain();
    for (const std::string &p : c.waiting) Push(p);
    unsigned char given[10] = {};
    const std::string g = gbk(c.given);
    std::memcpy(given, g.data(), g.size());
    EXPECT_EQ(VehiclePlateDetect_OtherPlateWaiting(given), c.other);
    size_t taken = 0;
    for (VehiclePlateEntry e; VehiclePlateDetect_QianYi(&e) != 0;) ++taken;
    EXPECT_EQ(taken, c.waiting.size()) << "nothing was taken";
  }
  Drain();
  Push("EE111");
  VehiclePlateQueueSlot &slot = VehiclePlateDetect_QueueBuffer[VehiclePlateDetect_QueueRead.load()];
  const uint32_t sequence = slot.sequence.load();
  slot.sequence.store(sequence + 1);  // the writer is inside this slot
  const unsigned char same[10] = {'E', 'E', '1', '1', '1'};
  EXPECT_TRUE(VehiclePlateDetect_OtherPlateWaiting(same));
  slot.sequence.store(sequence + 2);
  EXPECT_FALSE(VehiclePlateDetect_OtherPlateWaiting(same));
  // No reader fitted: nothing waiting reaches the lane.
  Push("EE222");
  EXPECT_TRUE(VehiclePlateDetect_OtherPlateWaiting(same));
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = 0;
  EXPECT_FALSE(VehiclePlateDetect_OtherPlateWaiting(same));
}

// A writer that laps the reader while it copies a slot leaves the slot's
// sequence changed (odd while it writes): the reader drops that entry rather
// than handing over half of two plates, and goes on with the next one.
TEST_F(PlateQueueTest, SlotBeingRewrittenIsDroppedNotHandedOver) {
  Push("EE111");
  Push("EE222");
  VehiclePlateQueueSlot &slot = VehiclePlateDetect_QueueBuffer[VehiclePlateDetect_QueueRead.load()];
  const uint32_t sequence = slot.sequence.load();
  slot.sequence.store(sequence + 1);  // the writer is inside this slot
  VehiclePlateEntry out;
  std::memset(&out, 0x33, sizeof out);
  EXPECT_EQ(VehiclePlateDetect_QianYi(&out), 0);
  EXPECT_EQ(out.ucPlateType, 0x33);
  slot.sequence.store(sequence + 2);
  ASSERT_EQ(VehiclePlateDetect_QianYi(&out), 1);
  EXPECT_EQ(plate_of(out.ucVehiclePlateNumber), "EE222");
}

// A writer thread at full speed against the reader: every entry the reader
// gets is whole (its plate and its time belong together) and newer than the
// one before; entries may be lost, never torn or repeated.
TEST_F(PlateQueueTest, ConcurrentWriterNeverHandsOverTornOrRepeatedEntries) {
  Parameter_DebugPrintInformationFlag = 0;
  constexpr uint32_t kPlates = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= kPlates; ++i) {
      VehiclePlateEntry e{};
      snprintf(reinterpret_cast<char *>(e.ucVehiclePlateNumber), 10, "PQX%06u", i);
      std::memcpy(e.ucVehiclePlateAuxNumber, e.ucVehiclePlateNumber, 10);
      e.ulDateTime = i;
      e.ulBalance = ~i;
      VehiclePlateDetect_QueuePut(e);
    }
    done = true;
  });
  uint32_t last = 0;
  size_t got = 0;
  for (;;) {
    const bool finished = done.load();
    VehiclePlateEntry e{};
    const uint8_t r = VehiclePlateDetect_QianYi(&e);
    if (r == 0) {
      if (finished) break;
      continue;
    }
    ++got;
    // Packed fields are copied out before gtest takes them by reference.
    const uint32_t time = e.ulDateTime;
    const uint32_t balance = e.ulBalance;
    char expect[11] = {};
    snprintf(expect, sizeof expect, "PQX%06u", time);
    ASSERT_EQ(std::memcmp(e.ucVehiclePlateNumber, expect, 9), 0) << time;
    ASSERT_EQ(std::memcmp(e.ucVehiclePlateAuxNumber, expect, 9), 0);
    ASSERT_EQ(balance, ~time);
    // Lapping may hand over a newer entry early, but never one already seen.
    ASSERT_NE(time, last);
    last = time;
  }
  writer.join();
  EXPECT_GT(got, 0u);
}

}  // namespace
}  // namespace camera_PlateQueue_test
