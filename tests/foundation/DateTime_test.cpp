/*
 * Tests the BF_ conversions between seconds, text, compact text, BCD, day and minute counts, and
 * weekdays. The round-trip test sends each known case through every conversion and back. Text
 * before 2017, or with a field out of range, converts to zero. Seconds-to-text still covers the
 * whole 32-bit range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BfDateTime.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_DateTime_test {

inline namespace local {

// A 20-byte buffer holds the 19 characters of "YYYY-MM-DD hh:mm:ss" and the terminator.
std::string Text(uint32_t s) {
  char buf[20];
  BF_SecondToDateTime(s, buf);
  return buf;
}

TEST(DateTime, RoundTripsAcrossLeapRules) {
  // Weekday counts from 0 for Monday, so 2017-01-01, a Sunday, is 6.
  struct Case {
    const char *text;
    uint32_t seconds;
    uint8_t weekday;
  } cases[] = {
      {"2017-01-01 00:00:00", 17167u * 86400, 6},  // a Sunday
      {"2017-02-20 00:00:00", 1487548800u, 0},     // a Monday
      {"2017-02-21 00:00:00", 1487635200u, 1},     // the clock's preset
      {"2020-02-29 12:34:56", 1582979696u, 5},
      {"2024-03-05 07:08:09", 1709622489u, 1},
      {"2100-02-28 23:59:59", 4107542399u, 6},
      {"2100-03-01 00:00:00", 4107542400u, 0},  // 2100 has no 29 February
      {"2105-12-31 23:59:59", 4291747199u, 3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BF_DateTimeToSecond(c.text), c.seconds) << c.text;
    EXPECT_EQ(Text(c.seconds), c.text);
    EXPECT_EQ(BF_TranslateDateToWeek(c.seconds), c.weekday) << c.text;
    char compact[15];
    BF_SecondToDateTimeNoSeparator(c.seconds, compact);
    std::string expect(c.text);
    // Removing the separators gives the compact form, e.g. "20170101000000": 14 digits and a
    // terminator fill the 15-byte buffer.
    std::erase_if(expect, [](char ch) { return ch == '-' || ch == ' ' || ch == ':'; });
    EXPECT_EQ(std::string(compact), expect);
    uint16_t y, mo, d, h, mi, s;
    BF_SecondToYearMonthDayHourMinuteSecond(c.seconds, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(BF_YearMonthDayHourMinueSecondToSecond(y, mo, d, h, mi, s), c.seconds);
  }
}

TEST(DateTime, BeforeTwentySeventeenOrOutOfRangeGivesZero) {
  // Each entry is before 2017, has one field just past its range, names 29 February of a non-leap
  // year, falls after 2106-02-07, or is no date at all.
  const char *bad[] = {"2016-12-31 23:59:59", "1970-01-01 00:00:00", "2017-13-01 00:00:00",
                       "2017-00-10 00:00:00", "2017-02-29 00:00:00", "2017-01-00 00:00:00",
                       "2017-01-01 24:00:00", "2017-01-01 00:60:00", "2106-03-01 00:00:00",
                       "garbage", ""};
  for (const char *t : bad) {
    EXPECT_EQ(BF_DateTimeToSecond(t), 0u) << t;
    EXPECT_EQ(BF_DateTimeToMinute(t), 0u) << t;
  }
  EXPECT_EQ(BF_DateTimeToDays("2016-12-31"), 0u);
  EXPECT_EQ(BF_YearMonthDayHourMinueSecondToSecond(2016, 12, 31, 0, 0, 0), 0u);
}

TEST(DateTime, DayAndMinuteVariants) {
  EXPECT_EQ(BF_DateTimeToDays("2017-01-01"), 17167u);
  // 01:02:59 counts as 62 minutes: the seconds are dropped, not rounded.
  EXPECT_EQ(BF_DateTimeToMinute("2017-01-01 01:02:59"), 17167u * 1440 + 62);
  char buf[20];
  BF_DaysToDateTime(17167, buf);
  EXPECT_STREQ(buf, "2017-01-01 00:00:00");
  BF_MinuteToDateTime(17167u * 1440 + 62, buf);
  EXPECT_STREQ(buf, "2017-01-01 01:02:00");
}

// Unlike the parsers, seconds-to-text accepts values before 2017, from 0 up to 0xFFFFFFFF.
TEST(DateTime, EarlySecondsUseTheFullCalendar) {
  EXPECT_EQ(Text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(BF_TranslateDateToWeek(0), 3);  // a Thursday
  EXPECT_EQ(Text(951782400u), "2000-02-29 00:00:00");
  EXPECT_EQ(Text(0xFFFFFFFFu), "2106-02-07 06:28:15");
}

TEST(DateTime, BcdAndBufferClearing) {
  unsigned char bcd[7];
  BF_SecondToDateTimeBCD(1709622489u, bcd);
  // Two decimal digits per byte, century first.
  const unsigned char expect[7] = {0x20, 0x24, 0x03, 0x05, 0x07, 0x08, 0x09};
  EXPECT_EQ(memcmp(bcd, expect, 7), 0);
  char buf[24];
  memset(buf, 'Z', sizeof buf);
  BF_SecondToDateTime(1709622489u, buf);
  EXPECT_EQ(buf[19], '\0');
  EXPECT_EQ(buf[20], 'Z');  // exactly 20 bytes are written
  memset(buf, 'Z', sizeof buf);
  BF_SecondToDateTimeNoSeparator(1709622489u, buf);
  EXPECT_STREQ(buf, "20240305070809");
  EXPECT_EQ(buf[15], 'Z');
}

}  // namespace
}  // namespace foundation_DateTime_test
