#include "BfPublicForLinux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "JuxFileIo.h"

std::atomic<uint8_t> Parameter_DebugPrintInformationFlag{0};
uint8_t Debug_PrintInformationFlag = 1;
std::atomic<uint8_t> Debug_LinkCloudFlag{0};
char Parameter_DeviceLogFileNamePrefix[25] = "./WUV80XN.Log.";
std::atomic<uint16_t> usTimeZoneDefault{8};

namespace {

// One lock covers the level filter, the stamp decision, the formatting and
// both writes: the log is called from the main thread, the camera threads and
// the peer-lane receivers, and one stamping flag is shared by all of them.
std::mutex g_logMutex;
std::atomic<jux::log::TimeSource> g_timeSource{nullptr};

time_t SystemNow() {
  jux::log::TimeSource source = g_timeSource.load();
  return source != nullptr ? source() : time(nullptr);
}

// The local calendar: the system time moved by the zone default, then broken
// down by the system's own local-time conversion.
bool LocalCalendar(time_t systemTime, struct tm *out) {
  time_t shifted = systemTime + static_cast<time_t>(usTimeZoneDefault.load()) * 3600;
  return localtime_r(&shifted, out) != nullptr;
}

// The parameter code hands the grade over whenever the dynamic block gets
// it; until then the filter uses the documented start.
std::atomic<uint8_t> g_informationGrade{4};

uint8_t InformationGrade() { return g_informationGrade.load(); }

}  // namespace

namespace jux::log {

void SetTimeSource(TimeSource source) { g_timeSource.store(source); }

void SetInformationGrade(uint8_t grade) { g_informationGrade.store(grade); }

void DailyFileName(time_t systemTime, char *out, size_t size) {
  struct tm tmv {};
  char date[16] = "";
  if (LocalCalendar(systemTime, &tmv)) strftime(date, sizeof date, "%Y%m%d.", &tmv);
  snprintf(out, size, "%s%stxt", Parameter_DeviceLogFileNamePrefix, date);
}

long long CutTodaysFile() {
  // Under the log's lock: no line is half written into the file as it is cut.
  std::lock_guard<std::mutex> lock(g_logMutex);
  char name[768];
  DailyFileName(SystemNow(), name, sizeof name);
  struct stat st {};
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (truncate(name, 0) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

}  // namespace jux::log

void Debug_PrintInformation(unsigned char level, const char *format, ...) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (Debug_LinkCloudFlag.load() != 0 && level > InformationGrade()) return;
  const uint8_t mode = Parameter_DebugPrintInformationFlag.load();
  if (mode == 0) return;

  char text[768];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  // Measured, not taken from n: a "%c" of 0 formats one byte yet leaves an
  // empty text, whose last byte does not exist. An empty message keeps the
  // stamping state.
  const size_t textLen = strnlen(text, sizeof text - 1);
  if (textLen == 0) return;

  time_t now = SystemNow();
  struct tm tmv {};
  char stamp[64] = "";
  if (LocalCalendar(now, &tmv)) {
    strftime(stamp, sizeof stamp,
             Debug_LinkCloudFlag.load() != 0 ? "%Y%m%d %H:%M:%S =" : "%Y%m%d %H:%M:%S = [No Cloud]",
             &tmv);
  }

  char line[sizeof stamp + sizeof text];
  size_t lineLen = 0;
  if (Debug_PrintInformationFlag == 1) {
    lineLen = strlen(stamp);
    memcpy(line, stamp, lineLen);
  }
  memcpy(line + lineLen, text, textLen);
  lineLen += textLen;
  Debug_PrintInformationFlag = (text[textLen - 1] == '\n') ? 1 : 0;

  if (mode != 2) {
    fflush(stdout);
    (void)jux::io::WriteAll(STDOUT_FILENO, line, lineLen);
  }
  if (mode != 1) {
    char name[768];
    jux::log::DailyFileName(SystemNow(), name, sizeof name);
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, jux::io::kRecordFileMode);
    if (fd >= 0) {
      (void)jux::io::WriteAll(fd, line, lineLen);
      close(fd);
    }
  }
}

void Bussines_DeleteLogFile(int n) {
  const time_t now = SystemNow();
  char name[768];
  for (int i = 0; i < 365; ++i) {
    jux::log::DailyFileName(now - static_cast<time_t>(n + i) * 86400, name, sizeof name);
    unlink(name);  // a missing file is not an error
  }
}
