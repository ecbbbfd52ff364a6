// What every stand-in shares: GBK conversion and the message log tests wait on.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "GbkText.h"
#include "MessageLog.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace tools_StandinCommon_test {

inline namespace local {

TEST(GbkText, ConvertsBothWaysAndRefusesWhatHasNoForm) {
  struct Case {
    std::string utf8;
    std::string gbk;
  };
  // GBK bytes of "欢迎光临" and "京A12345".
  const Case cases[] = {
      {"欢迎光临", "\xBB\xB6\xD3\xAD\xB9\xE2\xC1\xD9"},
      {"京A12345", "\xBE\xA9" "A12345"},
      {"ABC 123", "ABC 123"},
      {"", ""},
  };
  for (const Case &c : cases) {
    const auto gbk = standin::Utf8ToGbk(c.utf8);
    ASSERT_TRUE(gbk.has_value()) << c.gbk;
    EXPECT_EQ(*gbk, c.gbk);
    const auto back = standin::GbkToUtf8(*gbk);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.utf8);
  }
  // Not UTF-8, no GBK form (an emoji), a cut GBK character.
  EXPECT_FALSE(standin::Utf8ToGbk("\xFF\xFE").has_value());
  EXPECT_FALSE(standin::Utf8ToGbk("\xF0\x9F\x98\x80").has_value());
  EXPECT_FALSE(standin::GbkToUtf8("\xBB").has_value());
}

TEST(MessageLog, WaitsForCountsAndMatchesFromAnotherThread) {
  standin::MessageLog<int> log;
  EXPECT_FALSE(log.wait_for(1, 10));
  std::thread writer([&] {
    for (int i = 1; i <= 6; ++i) log.add(i);
  });
  EXPECT_TRUE(log.wait_for(6, 10000));
  EXPECT_TRUE(log.wait_for(3, 10000, [](int v) { return v % 2 == 0; }));
  writer.join();
  EXPECT_EQ(log.count_if([](int v) { return v > 4; }), 2u);
  EXPECT_EQ(log.all().front(), 1);
  EXPECT_FALSE(log.wait_for(4, 10, [](int v) { return v % 2 == 0; }));
  log.clear();
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
}  // namespace tools_StandinCommon_test
