#include "DayReport.h"

namespace day {

int PrintSoakReport(std::FILE *out, const SoakReport &r, const Totals &t, const std::vector<Check> &closing,
                    bool payments) {
  std::fprintf(out, "vehicles            %d in %.0f s\n", r.vehicles, r.seconds);
  if (payments)
    std::fprintf(out,
                 "exit payments       paid through a device %d, released by the server %d, driven through %d; "
                 "device faults %d\n",
                 r.paid, r.released, r.forced, r.deviceFaults);
  std::fprintf(out,
               "records             stored %d, uploaded %d, waiting on the devices %d, lost %d, "
               "resent after an outage %d, duplicated %d\n",
               t.recordsStored, t.recordsUploaded, t.recordsWaiting, t.recordsStored - t.recordsUploaded - t.recordsWaiting,
               t.recordsResent, t.recordsDuplicated);
  std::fprintf(out, "pictures            stored %d, uploaded %d, lost %d, duplicated %d\n", t.picturesStored,
               t.picturesUploaded, t.picturesLost, t.picturesDuplicated);
  std::fprintf(out,
               "deductions          made %d, stored %d, uploaded %d, waiting on the devices %d, lost %d, duplicated %d\n",
               t.deductionsMade, t.deductionsStored, t.deductionsUploaded, t.deductionsWaiting, t.deductionsLost,
               t.deductionsDuplicated);
  const char *names[4] = {"entrance WUV80XN", "entrance wuva_image", "exit WUV80XN", "exit wuva_image"};
  for (int i = 0; i < 4; ++i)
    std::fprintf(out, "%-20s RSS %ld -> %ld KiB, CPU %.2f ms per vehicle\n", names[i], r.rssStartKiB[i], r.rssEndKiB[i],
                 r.vehicles > 0 ? 1000.0 * r.cpuSeconds[i] / r.vehicles : 0.0);
  for (const auto &c : closing) std::fprintf(out, "%s %s\n", c.ok ? "ok  " : "FAIL", c.what.c_str());
  return 0;
}

}  // namespace day
