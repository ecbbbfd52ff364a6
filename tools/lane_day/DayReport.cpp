/*
 * Turns the day's and the soak's checks and totals into printed reports ending in a verdict line,
 * whose status becomes the exit status. VerdictOf combines the checks with the loss and
 * duplication counts in Totals, taking lost pass records from RecordsLost; PrintDayEnd and
 * PrintSoakReport print their details first and the verdict last. LaneClockAheadSeconds sets the
 * newest stamp in a lane's log against that file's modification time, and ClockNote explains the
 * resulting offset through one capture. PrintWorkingDirectory dumps a lane directory's files,
 * device-id lines, database rows and recent per-vehicle log lines.
 */
#include "DayReport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

#include "DayNames.h"

namespace day {

namespace fs = std::filesystem;

int RecordsLost(const Totals &t) {
  // Waiting is counted only once the programs ended (-1 a lane before).
  return std::max(0, t.recordsStored - t.recordsUploaded - std::max(0, t.recordsWaiting));
}

Verdict VerdictOf(const std::vector<Check> &checks, const Totals &t) {
  const int total = static_cast<int>(checks.size());
  const int held = static_cast<int>(std::count_if(checks.begin(), checks.end(), [](const Check &c) { return c.ok; }));
  const int recordsLost = RecordsLost(t);
  // Every loss, duplication and double-charge counter must be zero; resent counts are not among
  // them, so a resend alone does not fail the verdict.
  const bool kept = recordsLost == 0 && t.recordsDuplicated == 0 && t.picturesLost == 0 && t.picturesDuplicated == 0 &&
                    t.deductionsLost == 0 && t.deductionsDuplicated == 0 && t.deductionsChargedTwice == 0 &&
                    t.deductionsWithoutCharge == 0;
  Verdict v;
  // A day with no checks never passes, whatever the totals say.
  v.passed = total > 0 && held == total && kept && t.programProblems.empty();
  v.status = v.passed ? 0 : 1;
  v.line = std::string("verdict: ") + (v.passed ? "passed" : "FAILED") + ": " + std::to_string(held) + " of " +
           std::to_string(total) + " checks held";
  // Example: 91 of 93 held appends " (2 failed)".
  if (held < total) v.line += " (" + std::to_string(total - held) + " failed)";
  // A program that died, or ended badly at the stop, is named: said only
  // when it happened.
  for (size_t i = 0; i < t.programProblems.size(); ++i)
    v.line += (i == 0 ? "; programs: " : ", ") + t.programProblems[i];
  // The lost figure is derived by RecordsLost, not read from Totals.
  v.line += "; pass records: " + std::to_string(recordsLost) + " lost, " + std::to_string(t.recordsDuplicated) +
            " duplicated";
  if (t.recordsResent > 0) v.line += ", " + std::to_string(t.recordsResent) + " resent after an outage";
  v.line += "; pictures: " + std::to_string(t.picturesLost) + " lost, " + std::to_string(t.picturesDuplicated) +
            " duplicated; deductions: " + std::to_string(t.deductionsLost) + " lost, " +
            std::to_string(t.deductionsDuplicated) + " duplicated";
  // Money taken twice, or a record no charge stands behind: said only when
  // it happened.
  if (t.deductionsChargedTwice > 0) v.line += ", " + std::to_string(t.deductionsChargedTwice) + " charged twice";
  if (t.deductionsWithoutCharge > 0)
    v.line += ", " + std::to_string(t.deductionsWithoutCharge) + " recorded without a charge";
  return v;
}

Verdict VerdictNotRun(const std::string &why) {
  // The Verdict defaults (not passed, status 1) make a day that never ran exit 1.
  Verdict v;
  v.line = "verdict: FAILED: the day did not run: " + why;
  return v;
}

std::string MoneyText(const LaneMoney &m) {
  std::string text = Yuan(static_cast<unsigned>(m.total())) + " taken";
  if (m.total() == 0) return text + ": nothing paid at this lane";
  std::string parts;
  if (m.paidOnRelease > 0) parts = Yuan(static_cast<unsigned>(m.paidOnRelease)) + " paid before the server's release orders";
  // Sums every device type's share in m.deducted into one figure while listing each share in the
  // map's order.
  int deducted = 0;
  std::string devices;
  for (const auto &[type, tenths] : m.deducted) {
    deducted += tenths;
    devices += (devices.empty() ? "" : ", ") + Yuan(static_cast<unsigned>(tenths)) + " by " + DeductDeviceName(type);
  }
  if (deducted > 0)
    parts += (parts.empty() ? "" : ", ") + Yuan(static_cast<unsigned>(deducted)) + " deducted by the lane's devices (" +
             devices + ")";
  return text + ": " + parts;
}

namespace {

// The newest daily log of a lane working directory, or an empty path.
fs::path NewestLog(const fs::path &dir) {
  fs::path newest;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Names compare as strings, so the greatest name wins. A directory that cannot be read leaves
    // ec set and the loop empty, giving an empty path.
    if (name.rfind("WUV80XN.Log.", 0) == 0 && (newest.empty() || name > newest.filename().string())) newest = e.path();
  }
  return newest;
}

// "8 h", "8 h 30 min".
std::string Hours(long seconds) {
  // The sign is dropped, so callers say ahead or behind themselves; 30600 s gives 510 min, "8 h 30
  // min", and leftover seconds under a minute are lost.
  const long minutes = std::labs(seconds) / 60;
  std::string text = std::to_string(minutes / 60) + " h";
  if (minutes % 60 != 0) text += " " + std::to_string(minutes % 60) + " min";
  return text;
}

std::string TimeText(const std::tm &tm, const char *format) {
  char b[64];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

}  // namespace

long LaneClockAheadSeconds(const fs::path &dir) {
  const fs::path log = NewestLog(dir);
  if (log.empty()) return 0;
  // Opened at the end to learn the size; at most the last 8192 bytes are read, since the newest
  // stamp sits near the end.
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  in.seekg(std::max<std::streamoff>(0, size - 8192));
  const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newest stamp ("20261215 15:41:31 ="), in the lane's calendar.
  std::tm stamp{};
  bool found = false;
  // Every line start is tried and the last one that parses wins; a line cut in two by the seek, or
  // any line not starting with a stamp, is skipped.
  for (size_t at = 0; at < tail.size();) {
    std::tm tm{};
    if (std::sscanf(tail.c_str() + at, "%4d%2d%2d %2d:%2d:%2d =", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) == 6) {
      stamp = tm;
      found = true;
    }
    const size_t end = tail.find('\n', at);
    at = end == std::string::npos ? tail.size() : end + 1;
  }
  if (!found) return 0;
  // Turns the parsed year and 1-based month into the since-1900 year and 0-based month that timegm
  // expects.
  stamp.tm_year -= 1900;
  stamp.tm_mon -= 1;
  // The file was last written with that line: its time in the system's
  // local calendar, which names the pictures.
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return 0;
  // The modification time is taken as the moment the newest stamp was written.
  const time_t written = st.st_mtime;
  std::tm local{};
  if (::localtime_r(&written, &local) == nullptr) return 0;
  // Both broken-down times go through timegm, so both are read as UTC and their difference is the
  // calendar offset alone, free of the system zone's rules.
  const double ahead = static_cast<double>(timegm(&stamp)) - static_cast<double>(timegm(&local));
  // The stamp and the write can be seconds apart, hence rounding to the nearest 900 s: 28795 s is
  // 31.99 quarters, rounded to 32, so 28800 (8 h).
  return static_cast<long>(std::lround(ahead / 900.0) * 900);
}

std::string ClockNote(long ahead, long long captureSeconds) {
  if (ahead == 0) return {};
  const time_t capture = static_cast<time_t>(captureSeconds);
  std::tm local{};
  ::localtime_r(&capture, &local);
  // The lane's calendar is the local one moved by `ahead`: the moved local
  // time broken down as UTC reads as the lane's.
  const time_t laneCalendar = timegm(&local) + ahead;
  std::tm lane{};
  ::gmtime_r(&laneCalendar, &lane);
  // tm_gmtoff is the local zone's offset east of UTC in seconds.
  const long offset = local.tm_gmtoff;
  char zone[32];
  // The sign is chosen here because Hours drops it: offset -18000 gives "UTC-5 h", and 0 gives
  // plain "UTC".
  std::snprintf(zone, sizeof zone, "UTC%s", offset == 0 ? "" : (offset > 0 ? "+" + Hours(offset) : "-" + Hours(offset)).c_str());
  return "note: the lane controllers' logs run " + Hours(ahead) + (ahead > 0 ? " ahead of" : " behind") +
         " the pictures' names, as designed: on a system whose time zone is UTC or west of it (here " + zone +
         ") a lane counts in UTC+8, while the image service names pictures in the system's local time. So one "
         "capture is " +
         TimeText(local, "%H:%M:%S") + " in its picture's name (" + TimeText(local, "%Y%m%d%H%M%S") + ".jpg) and " +
         TimeText(lane, "%H:%M:%S") + " in the lane's log.";
}

void PrintWorkingDirectory(std::FILE *out, const std::string &name, const fs::path &dir) {
  std::fprintf(out, "\n== the %s camera's working directory (%s)\n", name.c_str(), dir.c_str());
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A directory that cannot be read leaves the list empty; sorting by path fixes the order
  // whatever order iteration yields.
  for (const auto &e : fs::directory_iterator(dir, ec)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
  for (const auto &e : entries) {
    const fs::perms p = e.status(ec).permissions();
    std::string mode = e.is_directory(ec) ? "d" : "-";
    const std::pair<fs::perms, char> bits[] = {
        {fs::perms::owner_read, 'r'},  {fs::perms::owner_write, 'w'},  {fs::perms::owner_exec, 'x'},
        {fs::perms::group_read, 'r'},  {fs::perms::group_write, 'w'},  {fs::perms::group_exec, 'x'},
        {fs::perms::others_read, 'r'}, {fs::perms::others_write, 'w'}, {fs::perms::others_exec, 'x'}};
    // Builds an ls-style mode such as "-rw-r--r--" from the nine permission bits.
    for (const auto &[bit, c] : bits) mode += (p & bit) != fs::perms::none ? c : '-';
    // Anything but a regular file is shown with size 0.
    const uintmax_t size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
    std::fprintf(out, "%s %9ju  %s%s\n", mode.c_str(), size, e.path().filename().c_str(), e.is_directory(ec) ? "/" : "");
  }
  std::fprintf(out, "---- WUV80XN.Parameter.DeviceId (the device key masked: it is shared with the servers)\n");
  std::ifstream id(dir / "WUV80XN.Parameter.DeviceId");
  for (std::string line; std::getline(id, line);)
    std::fprintf(out, "%s\n", line.rfind("ucDeviceDesKey=", 0) == 0 ? "ucDeviceDesKey=********" : line.c_str());
  std::fprintf(out, "---- pass records still on the device (WUV80XN.Database.PassRecord; uploaded ones leave the table)\n");
  const auto passes = rig::PassRecords(dir);
  if (passes.empty()) std::fprintf(out, "(none)\n");
  for (const rig::PassRow &r : passes) {
    // The record's time counts seconds in the lane's calendar.
    const time_t when = static_cast<time_t>(r.time);
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    // Only plate, record type and remote flag are filled, so that PassRecordText can word the row
    // as it words an uploaded record.
    srvsim::UploadedPassRecord record;
    record.plate = r.plate;
    record.recordType = static_cast<uint8_t>(r.recordType);
    record.remoteFlag = static_cast<uint8_t>(r.remote);
    std::fprintf(out, "%s, captured %s\n", PassRecordText(record).c_str(), TimeText(tm, "%Y-%m-%d %H:%M:%S").c_str());
  }
  std::fprintf(out, "---- deduction records on the device (WUV80XN.Database.PayByCardRecord)\n");
  const auto deductions = rig::DeductionRecords(dir);
  if (deductions.empty()) std::fprintf(out, "(none)\n");
  for (const rig::DeductionRow &r : deductions)
    std::fprintf(out, "%s, %s by %s, %s\n", rig::Utf8(r.plate).c_str(), Yuan(static_cast<unsigned>(r.realFee)).c_str(),
                 DeductDeviceName(r.deductType).c_str(), r.uploaded ? "uploaded" : "not uploaded yet");
  std::fprintf(out, "---- the lane controller's log (GBK, shown as UTF-8), what it made of each vehicle\n");
  const std::string log = rig::Utf8(rig::LaneLogGbk(dir));
  std::vector<std::string> lines;
  size_t begin = 0;
  // Only lines ended by '\n' are taken, so a final line without one is not shown.
  for (size_t end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = log.substr(begin, end - begin);
    if (line.find("Business_DealBusinessFlow") != std::string::npos) lines.push_back(line);
  }
  if (lines.empty()) std::fprintf(out, "(none)\n");
  // Only the last 20 matching lines are printed, the oldest first.
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
    std::fprintf(out, "%s\n", lines[i].c_str());
}

int PrintDayEnd(std::FILE *out, const DayEnd &end) {
  std::fprintf(out, "\n== what the day checked\n");
  // The checks are printed in the order they were recorded, followed by each program problem as
  // its own FAIL line.
  for (const Check &c : end.checks)
    std::fprintf(out, "%s %s: %s\n", c.ok ? "ok  " : "FAIL", c.step.c_str(), c.what.c_str());
  for (const std::string &problem : end.totals.programProblems) std::fprintf(out, "FAIL %s\n", problem.c_str());
  for (const std::string &step : end.leftOut) std::fprintf(out, "left out: %s\n", step.c_str());
  std::fprintf(out, "== working directories kept in %s\n", end.work.c_str());
  if (!end.clockNote.empty()) std::fprintf(out, "%s\n", end.clockNote.c_str());
  // An empty entranceDir skips the directory dump.
  if (!end.entranceDir.empty()) PrintWorkingDirectory(out, "entrance", end.entranceDir);
  // The last line: what the day comes to, and the exit status with it.
  const Verdict v = VerdictOf(end.checks, end.totals);
  std::fprintf(out, "%s\n", v.line.c_str());
  return v.status;
}

int PrintSoakReport(std::FILE *out, const SoakReport &r, const Totals &t, const std::vector<Check> &closing,
                    bool payments) {
  std::fprintf(out, "vehicles            %d in %.0f s\n", r.vehicles, r.seconds);
  if (payments) {
    std::fprintf(out,
                 "exit payments       paid through a device %d, released by the server %d, driven through %d; "
                 "device faults %d\n",
                 r.paid, r.released, r.forced, r.deviceFaults);
    // For each fault kind, count.first is how often it happened and count.second how many paying
    // vehicles it touched.
    for (const auto &[fault, count] : r.faultsByKind)
      std::fprintf(out, "  %d x %s (%d paying vehicles)\n", count.first, fault.c_str(), count.second);
    if (r.secondNotices > 0)
      std::fprintf(out, "  %d second payment notices sent while a deduction was in flight\n", r.secondNotices);
    if (r.laneKills > 0)
      std::fprintf(out, "  %d kills of the exit's lane controller at deduction steps (the soak's own)%s\n", r.laneKills,
                   r.leftWhileDown > 0 ? (", " + std::to_string(r.leftWhileDown) +
                                          " paid cars left through the barrier opened just before the kill, no pass record")
                                             .c_str()
                                       : "");
  }
  std::fprintf(out,
               "records             stored %d, uploaded %d, waiting on the devices %d, lost %d, "
               "resent after an outage %d, duplicated %d\n",
               t.recordsStored, t.recordsUploaded, t.recordsWaiting, RecordsLost(t), t.recordsResent,
               t.recordsDuplicated);
  std::fprintf(out, "pictures            stored %d, uploaded %d, lost %d, duplicated %d\n", t.picturesStored,
               t.picturesUploaded, t.picturesLost, t.picturesDuplicated);
  std::fprintf(out,
               "deductions          charged %d, stored %d, uploaded %d, waiting on the devices %d, lost %d, duplicated %d, "
               "charged twice %d, recorded without a charge %d\n",
               t.deductionsCharged, t.deductionsStored, t.deductionsUploaded, t.deductionsWaiting, t.deductionsLost,
               t.deductionsDuplicated, t.deductionsChargedTwice, t.deductionsWithoutCharge);
  if (t.deductionsResent > 0)
    std::fprintf(out, "deductions resent   %d (the same record again: a kill or an outage cut off its acknowledgement)\n",
                 t.deductionsResent);
  for (const LaneMoney &m : t.money)
    std::fprintf(out, "money at the %-7s %s\n", m.site.c_str(), MoneyText(m).c_str());
  // The four names index the same slots as cpuSeconds, rssStartKiB and rssEndKiB.
  const char *names[4] = {"entrance WUV80XN", "entrance wuva_image", "exit WUV80XN", "exit wuva_image"};
  for (int i = 0; i < 4; ++i) {
    // A negative CPU figure marks a program the soak restarted, whose CPU time is not reported.
    if (r.cpuSeconds[i] < 0) {
      std::fprintf(out, "%-20s RSS %ld -> %ld KiB, CPU not counted (started again by the soak)\n", names[i],
                   r.rssStartKiB[i], r.rssEndKiB[i]);
      continue;
    }
    std::fprintf(out, "%-20s RSS %ld -> %ld KiB, CPU %.2f ms per vehicle\n", names[i], r.rssStartKiB[i], r.rssEndKiB[i],
                 r.vehicles > 0 ? 1000.0 * r.cpuSeconds[i] / r.vehicles : 0.0);
  }
  for (const auto &c : closing) std::fprintf(out, "%s %s\n", c.ok ? "ok  " : "FAIL", c.what.c_str());
  for (const std::string &problem : t.programProblems) std::fprintf(out, "FAIL %s\n", problem.c_str());
  // The soak's verdict rests on the closing checks only, together with the same totals.
  const Verdict v = VerdictOf(closing, t);
  std::fprintf(out, "%s\n", v.line.c_str());
  return v.status;
}

}  // namespace day
