/*
 * Converts between calendar dates with times and u32 second counts from 1970-01-01, as text or as
 * separate numbers. Input goes through Field, then DayNumber and TimeOk. These reject anything
 * before 2017 or out of range with 0, so 0 is both an error result and a real value. Output goes
 * the other way through ToCivil, which handles any u32. The result is then formatted as text, as
 * packed BCD or as a weekday number.
 */
#include "BfDateTime.h"

#include <cstdio>
#include <cstring>

std::atomic<uint32_t> ulSystemTimerCount{0};
std::atomic<uint32_t> ulRunningTimerCount{0};
uint32_t ulSendDisplayDateTime = 0;

namespace {

constexpr uint32_t kDaysBefore2017 = 17166;  // day number of 2016-12-31

// Gregorian rule: 2000 is a leap year, 2100 is not.
bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t MonthLength(uint32_t y, uint32_t m) {
  static constexpr uint8_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kLen[m - 1];
}

// A field of a date text: its characters read as a decimal number; a field
// that does not start with a digit reads as 0, as atoi would.
uint32_t Field(const char *text, size_t pos, size_t width) {
  // strnlen stops at the text's terminator, so a short text reads its missing fields as 0:
  // "2017-02-21" has length 10, and its hour field at position 11 reads 0.
  size_t len = strnlen(text, pos + width);
  uint32_t value = 0;
  for (size_t i = pos; i < pos + width && i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

// Day number (1970-01-01 is 0) of a date from 2017 on, or 0 when the date
// is before 2017, out of range, or past what 32-bit seconds can hold.
uint32_t DayNumber(uint32_t year, uint32_t month, uint32_t day) {
  if (year <= 2016 || year > 2105 || month < 1 || month > 12) return 0;
  if (day < 1 || day > MonthLength(year, month)) return 0;
  uint32_t days = kDaysBefore2017;
  // Example: 2017-01-01 gives 17166 + 0 + 0 + 1 = 17167, and 17167 * 86400 = 1483228800 seconds.
  for (uint32_t y = 2017; y < year; ++y) days += IsLeap(y) ? 366 : 365;
  for (uint32_t m = 1; m < month; ++m) days += MonthLength(year, m);
  return days + day;
}

bool TimeOk(uint32_t h, uint32_t mi, uint32_t s) { return h < 24 && mi < 60 && s < 60; }

struct Civil {
  uint32_t year, month, day, hour, minute, second;
};

// Full Gregorian calendar for every u32 value (days from civil, inverted).
Civil ToCivil(uint32_t seconds) {
  Civil c{};
  // The inverse of days-from-civil works on years that begin in March, so February's leap day
  // falls at the end of a computed year; era counts 400-year cycles of 146097 days.
  const int64_t z = static_cast<int64_t>(seconds / 86400) + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March (0) to February (11); January and February belong to the next
  // calendar year, hence the + 1 in the year below.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<uint32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  c.month = static_cast<uint32_t>(m);
  c.day = static_cast<uint32_t>(d);
  // Because 86400 is a multiple of 3600, seconds % 3600 is also the remainder within the current
  // hour of the day.
  c.hour = (seconds % 86400) / 3600;
  c.minute = (seconds % 3600) / 60;
  c.second = seconds % 60;
  return c;
}

}  // namespace

uint32_t BF_YearMonthDayHourMinueSecondToSecond(uint16_t year, uint16_t month, uint16_t day,
                                                uint16_t hour, uint16_t minute, uint16_t second) {
  uint32_t days = DayNumber(year, month, day);
  // A rejected date and a rejected time both give 0, the same result as an empty text.
  if (days == 0 || !TimeOk(hour, minute, second)) return 0;
  // Cannot overflow u32 because DayNumber already refuses years after 2105.
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

uint32_t BF_DateTimeToSecond(const char *t) {
  return BF_YearMonthDayHourMinueSecondToSecond(
      static_cast<uint16_t>(Field(t, 0, 4)), static_cast<uint16_t>(Field(t, 5, 2)),
      static_cast<uint16_t>(Field(t, 8, 2)), static_cast<uint16_t>(Field(t, 11, 2)),
      static_cast<uint16_t>(Field(t, 14, 2)), static_cast<uint16_t>(Field(t, 17, 2)));
}

uint32_t BF_DateTimeToMinute(const char *t) {
  uint32_t days = DayNumber(Field(t, 0, 4), Field(t, 5, 2), Field(t, 8, 2));
  // The seconds field is never read, so "2017-02-21 10:30:59" and "2017-02-21 10:30:00" give the
  // same minute.
  uint32_t h = Field(t, 11, 2), mi = Field(t, 14, 2);
  if (days == 0 || !TimeOk(h, mi, 0)) return 0;
  return (days * 24 + h) * 60 + mi;
}

uint16_t BF_DateTimeToDays(const char *t) {
  // A rejected date gives 0; dates up to 2105 stay below 50,000 days, so the cast to 16 bits cuts
  // none of them.
  return static_cast<uint16_t>(DayNumber(Field(t, 0, 4), Field(t, 5, 2), Field(t, 8, 2)));
}

void BF_SecondToYearMonthDayHourMinuteSecond(uint32_t seconds, uint16_t *year, uint16_t *month,
                                             uint16_t *day, uint16_t *hour, uint16_t *minute,
                                             uint16_t *second) {
  Civil c = ToCivil(seconds);
  *year = static_cast<uint16_t>(c.year);
  *month = static_cast<uint16_t>(c.month);
  *day = static_cast<uint16_t>(c.day);
  *hour = static_cast<uint16_t>(c.hour);
  *minute = static_cast<uint16_t>(c.minute);
  *second = static_cast<uint16_t>(c.second);
}

void BF_SecondToDateTime(uint32_t seconds, char *out) {
  Civil c = ToCivil(seconds);
  // The 19-character text plus its terminator fills exactly 20 bytes; the four-digit year holds
  // for every u32, whose dates end in 2106.
  memset(out, 0, 20);
  snprintf(out, 20, "%04u-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
           c.second);
}

void BF_SecondToDateTimeNoSeparator(uint32_t seconds, char *out) {
  Civil c = ToCivil(seconds);
  memset(out, 0, 15);
  snprintf(out, 15, "%04u%02u%02u%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute,
           c.second);
}

void BF_SecondToDateTimeBCD(uint32_t seconds, unsigned char *out) {
  Civil c = ToCivil(seconds);
  // Example: 2017-02-21 gives parts 20, 17, 2 and 21, packed as 0x20, 0x17, 0x02 and 0x21; every
  // part is under 100, so both nibbles are decimal digits.
  const uint32_t parts[7] = {c.year / 100, c.year % 100, c.month, c.day, c.hour, c.minute, c.second};
  for (int i = 0; i < 7; ++i) out[i] = static_cast<unsigned char>(((parts[i] / 10) << 4) | (parts[i] % 10));
}

void BF_MinuteToDateTime(uint32_t minutes, char *out) { BF_SecondToDateTime(minutes * 60, out); }

void BF_DaysToDateTime(uint16_t days, char *out) {
  BF_SecondToDateTime(static_cast<uint32_t>(days) * 86400, out);
}

uint8_t BF_TranslateDateToWeek(uint32_t seconds) {
  Civil c = ToCivil(seconds);
  int64_t y = c.year, m = c.month, d = c.day;
  // January and February count as months 13 and 14 of the previous year, as the weekday formula
  // needs.
  if (m <= 2) {
    m += 12;
    y -= 1;
  }
  // Example: 2017-02-21 becomes d 21, m 14, y 2016: 21 + 28 + 9 + 2016 + 504 - 20 + 5 = 2563, and
  // 2563 % 7 = 1, Tuesday.
  return static_cast<uint8_t>((d + 2 * m + (3 * (m + 1)) / 5 + y + y / 4 - y / 100 + y / 400) % 7);
}
