/*
 * Logs the cost of a failed table operation at level 2, and re-creates a table by initialising and
 * then counting it, reporting each failure separately.
 */
#include "JuxRecordReport.h"

#include <string>

#include "BfPublicForLinux.h"

bool Record_ReportFailure(unsigned char result, const char *caller, const char *operation, const char *cost) {
  if (result == 0) return true;
  Debug_PrintInformation(2, "  %s: %s failed (%d): %s\n", caller, operation, result, cost);
  return false;
}

bool Record_Recreate(const char *caller, const char *table, unsigned char (*initialize)(), unsigned char (*count)(),
                     const char *closedCost) {
  const std::string name(table);
  const bool made = Record_ReportFailure(initialize(), caller, (name + "_Initialize").c_str(),
                                         "the table was not made anew, its old rows may stay");
  // Counted even after a failed initialisation, since the count reopens the table; both results
  // are kept before they are combined.
  const bool counted = Record_ReportFailure(count(), caller, (name + "_GetCount").c_str(), closedCost);
  return made && counted;
}
