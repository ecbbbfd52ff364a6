// The lane state table: every lane state code has exactly one handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "JuxBusiness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_BusinessStates_test {

inline namespace local {

// The lane's state codes, listed here on their own so that a code dropped
// from (or mistyped in) the table is caught.
constexpr uint8_t kStates[] = {
    0x00, 0x10, 0x20, 0x30, 0x31, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43, 0x48, 0x49, 0x50, 0x51, 0x52, 0x53, 0x58,
    0x59, 0x5A, 0x5B, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x70, 0x71, 0x72, 0x80, 0x90, 0xA0,
    0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1, 0xC2, 0xC8, 0xC9, 0xCA, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE0, 0xE1, 0xE2, 0xE8, 0xE9, 0xEA, 0xEB, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4};

TEST(BusinessStates, EveryStateCodeHasOneHandler) {
  const std::set<uint8_t> expected(std::begin(kStates), std::end(kStates));
  std::set<uint8_t> seen;
  for (const BusinessStateEntry &entry : Business_StateTable()) {
    EXPECT_TRUE(seen.insert(entry.status).second) << "twice: " << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    EXPECT_EQ(Business_FindState(entry.status), &entry) << entry.name;
  }
  EXPECT_EQ(seen, expected);
}

TEST(BusinessStates, NamesMatchTheHalfOfTheLane) {
  for (const BusinessStateEntry &entry : Business_StateTable()) {
    const std::string name = entry.name;
    const unsigned s = entry.status;
    if (name.starts_with("IN_")) {
      EXPECT_TRUE(s >= 0x10 && s <= 0x7F) << name;
    } else if (name.starts_with("OUT_")) {
      EXPECT_TRUE((s >= 0x80 && s <= 0xEF) || s == 0xF0) << name;
    } else if (name.starts_with("VIRTUAL_")) {
      EXPECT_TRUE(s >= 0xF1 && s <= 0xF4) << name;
    } else {
      EXPECT_EQ(name, "INITIALIZE");
      EXPECT_EQ(s, 0u);
    }
  }
  EXPECT_EQ(BUSINESS_FLOW_STATUS_IN_IDLE, 0x20);
  EXPECT_EQ(BUSINESS_FLOW_STATUS_OUT_IDLE, 0x90);
}

TEST(BusinessStates, OnlyInitializeIsWithoutWork) {
  for (const BusinessStateEntry &entry : Business_StateTable()) {
    EXPECT_EQ(entry.handler == Business_StateWithoutWork, entry.status == BUSINESS_FLOW_STATUS_INITIALIZE)
        << entry.name;
  }
}

TEST(BusinessStates, BytesThatAreNoStateHaveNoHandler) {
  for (const uint8_t status : {0x01, 0x11, 0x7F, 0x81, 0xEF, 0xF5, 0xFF}) {
    EXPECT_EQ(Business_FindState(status), nullptr) << static_cast<int>(status);
  }
}

// The map in JuxBusiness.h: the same states as the table, each handler the
// table's, defined in the file the map names and nowhere else in lane/, and
// every move to a state of the table.
std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BusinessStates, TheMapMatchesTheStateTable) {
  const auto table = Business_StateTable();
  ASSERT_EQ(std::size(kLaneStateMap), table.size());
  const std::filesystem::path lane = std::filesystem::path(JUX_SOURCE_DIR) / "lane";
  std::vector<std::pair<std::string, std::string>> sources;  // file name, text
  for (const auto &file : std::filesystem::directory_iterator(lane)) {
    if (file.path().extension() == ".cpp") sources.emplace_back(file.path().filename().string(), ReadFile(file.path()));
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const LaneStateMove &row = kLaneStateMap[i];
    const std::string name = table[i].name;
    EXPECT_EQ(row.status, table[i].status) << name;
    EXPECT_EQ(row.handler, table[i].handlerName) << name;
    const std::string definition = "\nuint8_t " + std::string(row.handler) + "() {";
    std::vector<std::string> definedIn;
    for (const auto &[file, text] : sources) {
      if (text.find(definition) != std::string::npos) definedIn.push_back(file);
    }
    EXPECT_EQ(definedIn, std::vector<std::string>{std::string(row.file)}) << name << ": " << row.handler;
    for (const uint8_t next : row.next) {
      if (next != 0) {
        EXPECT_NE(Business_FindState(next), nullptr) << name << " -> " << static_cast<int>(next);
      }
    }
  }
}

}  // namespace
}  // namespace lane_BusinessStates_test
