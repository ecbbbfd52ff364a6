// Installing, replacing and calling tables of device entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JuxDriverTable.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_DriverTable_test {

inline namespace local {

std::vector<std::string> g_calls;

// A driver-model table (Init/Destroy) and a link-style table without them.
struct DriverTable {
  void (*Init)();
  void (*DealProcess)();
  int (*Config)(int);
  void (*Destroy)();
};
struct LinkEntries {
  int (*ReceiveData)(int *link);
  void (*ErrorDeal)(int *link);
};

const DriverTable kFirst = {[] { g_calls.push_back("first-init"); }, [] { g_calls.push_back("first-step"); },
                            [](int v) { return v + 1; }, [] { g_calls.push_back("first-destroy"); }};
const DriverTable kSecond = {[] { g_calls.push_back("second-init"); }, nullptr, nullptr,
                             [] { g_calls.push_back("second-destroy"); }};

// Each case starts a slot from a copy of before (or an all-null table for an empty slot), installs
// next, and expects the old Destroy to run before the new Init; re-installing the same table still
// runs both, and installing an all-null table runs only the old Destroy and leaves Init null.
TEST(DriverTable, InstallRunsOldDestroyBeforeNewInit) {
  struct Case {
    const char *name;
    const DriverTable *before;  // nullptr: empty slot
    const DriverTable *next;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"into an empty slot", nullptr, &kFirst, {"first-init"}},
      {"replacing a driver", &kFirst, &kSecond, {"first-destroy", "second-init"}},
      {"re-installing the same driver", &kFirst, &kFirst, {"first-destroy", "first-init"}},
      {"installing nothing", &kSecond, nullptr, {"second-destroy"}},
  };
  for (const Case &c : cases) {
    DriverTable slot = c.before != nullptr ? *c.before : DriverTable{};
    // Cleared after the slot is built so that only the calls made by Install are compared.
    g_calls.clear();
    jux::driver::Install(slot, c.next != nullptr ? *c.next : DriverTable{});
    EXPECT_EQ(g_calls, c.calls) << c.name;
    // Init stands for the whole table: the slot is expected to hold the new entries afterwards.
    EXPECT_EQ(slot.Init, c.next != nullptr ? c.next->Init : nullptr) << c.name;
  }
}

// kSecond leaves DealProcess and Config null, so Call must do nothing and CallOr must return the
// fallback -1 without calling; after kFirst replaces it, Config(5) gives 5 + 1 = 6.
TEST(DriverTable, CallsSkipMissingEntries) {
  DriverTable slot{};
  jux::driver::Install(slot, kSecond);
  g_calls.clear();
  jux::driver::Call(slot.DealProcess);  // empty: nothing happens
  EXPECT_EQ(jux::driver::CallOr(slot.Config, -1, 5), -1);
  EXPECT_TRUE(g_calls.empty());
  jux::driver::Install(slot, kFirst);
  g_calls.clear();
  jux::driver::Call(slot.DealProcess);
  EXPECT_EQ(jux::driver::CallOr(slot.Config, -1, 5), 6);
  EXPECT_EQ(g_calls, std::vector<std::string>{"first-step"});
  // Remove is expected to run Destroy and then empty the slot, so first-destroy is the last call
  // and Destroy is null.
  jux::driver::Remove(slot);
  EXPECT_EQ(g_calls.back(), "first-destroy");
  EXPECT_EQ(slot.Destroy, nullptr);
}

TEST(DriverTable, LinkEntriesWithoutInitAreStoredAndPassTheirArguments) {
  LinkEntries entries{};
  int link = 7;
  // The table is still empty, so the fallback 255 comes back.
  EXPECT_EQ(jux::driver::CallOr(entries.ReceiveData, 255, &link), 255);
  jux::driver::Install(entries, LinkEntries{[](int *l) { return *l * 2; }, nullptr});
  // The stored entry doubles the value it is given: 7 * 2 = 14 shows that the argument is passed
  // through.
  EXPECT_EQ(jux::driver::CallOr(entries.ReceiveData, 255, &link), 14);
  // ErrorDeal was installed as null, so this call must be skipped.
  jux::driver::Call(entries.ErrorDeal, &link);
}

}  // namespace
}  // namespace foundation_DriverTable_test
