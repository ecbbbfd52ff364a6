// What the day and the soak say at their end: the soak's report.
#pragma once

#include <cstdio>
#include <vector>

#include "DaySteps.h"
#include "LaneDay.h"

namespace day {

// The soak's report: vehicles, the exit's payments (when the exit's
// vehicles paid), records, pictures, deductions, each program's memory and
// CPU, then the closing checks. Returns the program's exit status.
int PrintSoakReport(std::FILE *out, const SoakReport &r, const Totals &t, const std::vector<Check> &closing,
                    bool payments);

}  // namespace day
