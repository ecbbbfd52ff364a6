// Calendar conversions of the device clock.
//
// Seconds count from 1970-01-01 00:00:00 of the local calendar: no time-zone
// arithmetic happens here. Texts are "YYYY-MM-DD hh:mm:ss" (19 characters) or
// the same fields without separators (14 characters). Text-to-number
// conversions give 0 for a year of 2016 or earlier and for a field out of
// range; number-to-text conversions use the full Gregorian calendar.
#pragma once

#include <atomic>
#include <cstdint>

// The device clock: u32 seconds of the local calendar, advanced by the
// 100 ms tick and set by the clock start and the server's time sync. Starts
// at 0; the global initialisation presets it.
extern std::atomic<uint32_t> ulSystemTimerCount;
// Seconds since start, advanced by the tick.
extern std::atomic<uint32_t> ulRunningTimerCount;
// Device-clock time of the last date and time sent to the display board;
// main thread only (the main-loop step and the server's time sync).
extern uint32_t ulSendDisplayDateTime;
// The clock's preset until the clock start reads the system time:
// 2017-02-21 00:00:00.
inline constexpr uint32_t kSystemTimerPreset = 1487635200u;

uint32_t BF_DateTimeToSecond(const char *dateTime);
uint32_t BF_DateTimeToMinute(const char *dateTime);
uint16_t BF_DateTimeToDays(const char *date);
uint32_t BF_YearMonthDayHourMinueSecondToSecond(uint16_t year, uint16_t month, uint16_t day,
                                                uint16_t hour, uint16_t minute, uint16_t second);

// out: at least 20 bytes; cleared to 20 zero bytes, then the date-time text.
void BF_SecondToDateTime(uint32_t seconds, char *out);
// out: at least 15 bytes; cleared to 15 zero bytes, then the compact text.
void BF_SecondToDateTimeNoSeparator(uint32_t seconds, char *out);
// out: 7 bytes of packed BCD: century, year % 100, month, day, h, m, s.
void BF_SecondToDateTimeBCD(uint32_t seconds, unsigned char *out);
void BF_MinuteToDateTime(uint32_t minutes, char *out);
void BF_DaysToDateTime(uint16_t days, char *out);
void BF_SecondToYearMonthDayHourMinuteSecond(uint32_t seconds, uint16_t *year, uint16_t *month,
                                             uint16_t *day, uint16_t *hour, uint16_t *minute,
                                             uint16_t *second);
// The device-clock second of a server day number (days since 2000-01-01)
// plus secondOfDay. Day numbers from 38,753 on lie beyond what a u32 second
// holds: they saturate at 0xFFFFFFFF ("for ever") instead of wrapping to an
// early date, which would expire a listed vehicle decades too soon.
inline constexpr uint32_t BF_DaysSince2000ToSecond(uint32_t days, uint32_t secondOfDay) {
  const uint64_t second = uint64_t{days} * 86400u + 946684800u + secondOfDay;
  return second > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(second);
}
// 0 = Monday ... 6 = Sunday.
uint8_t BF_TranslateDateToWeek(uint32_t seconds);
