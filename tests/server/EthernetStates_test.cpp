// The server link state table: every link state has exactly one handler.
#include <gtest/gtest.h>

#include <set>

#include "JuxEthernet.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_EthernetStates_test {

inline namespace local {

TEST(EthernetStates, EveryLinkStateHasOneHandler) {
  const std::set<uint8_t> expected = {0, 16, 18, 32, 33, 48};
  std::set<uint8_t> seen;
  for (const EthernetStateEntry &entry : Ethernet_StateTable()) {
    EXPECT_TRUE(seen.insert(entry.status).second) << "twice: " << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    EXPECT_EQ(Ethernet_FindState(entry.status), &entry) << entry.name;
  }
  EXPECT_EQ(seen, expected);
  for (const uint8_t status : {1, 17, 19, 34, 49, 255}) {
    EXPECT_EQ(Ethernet_FindState(status), nullptr) << static_cast<int>(status);
  }
}

}  // namespace
}  // namespace server_EthernetStates_test
