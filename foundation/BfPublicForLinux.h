// The levelled log of the lane controller and the purge of its daily files.
//
// Every part of the lane controller reports through Debug_PrintInformation.
// A message is stamped at the start of every new line and written to the
// console, to the daily file "./WUV80XN.Log.YYYYMMDD.txt", to both or nowhere,
// as the first program argument chose. Once the cloud link has been online,
// messages above the information grade (ParaLog_InformationGrade, handed
// over by the parameter code through jux::log::SetInformationGrade) are
// dropped for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Output mode: 0 nothing, 1 console, 2 file, any other value both.
// Set by main from the first argument ("-p" 1, "-f" 2, "-q" 3).
extern std::atomic<uint8_t> Parameter_DebugPrintInformationFlag;
// 1 when the previous message ended with a line feed (the next one gets a
// stamp). Guarded by the log's own lock; read it only in tests.
extern uint8_t Debug_PrintInformationFlag;
// Set to 1 by the server link when the cloud link goes online for the first
// time; never cleared while the process lives.
extern std::atomic<uint8_t> Debug_LinkCloudFlag;
// "./WUV80XN.Log." — the daily file is this prefix, "%Y%m%d." and "txt".
extern char Parameter_DeviceLogFileNamePrefix[25];
// Hours added to the system time to get the local calendar of the log and
// of the device clock: 8 unless the camera adapter finds a positive system
// zone offset and sets it to 0.
extern std::atomic<uint16_t> usTimeZoneDefault;

// printf-style; level 1 (tables, peer threads) .. 4 (information).
void Debug_PrintInformation(unsigned char level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Deletes the daily files of the n-th to the (n + 364)-th day before today.
void Bussines_DeleteLogFile(int n);

namespace jux::log {
// Source of the system time used by the stamp, the file name and the purge.
// Tests replace it to put the log on a chosen date; nullptr restores time().
using TimeSource = time_t (*)();
void SetTimeSource(TimeSource source);
// The level filter's grade (ParaLog_InformationGrade); 4 until set. The
// parameter code calls it whenever the dynamic block takes a new grade, so
// the log never reads the parameter blocks.
void SetInformationGrade(uint8_t grade);
// Builds the daily file name for a system time (local calendar applied).
void DailyFileName(time_t systemTime, char *out, size_t size);
// Empties today's daily file (its lines are lost) to give its room to
// something worth more, a record on a full card. The bytes it held; 0 when
// there was none or it could not be cut.
long long CutTodaysFile();
}  // namespace jux::log
