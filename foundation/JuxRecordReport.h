// What a caller of a record table does with a failure it cannot act on
// further: the table has logged its own error with the file name; the
// caller adds a level-2 line with what the failure costs the lane, so the
// loss is on record where an operator looks first.
#pragma once

// Logs "  <caller>: <operation> failed (<result>): <cost>" at level 2 unless
// result is 0. The operation's name carries the table's (e.g.
// "PassRecord_ClearRecord"). true when result is 0.
bool Record_ReportFailure(unsigned char result, const char *caller, const char *operation, const char *cost);

// Makes a table anew and empty: initialise, then count (which opens it
// again). A failed initialisation is reported as one that may have left
// the old rows; a failed count with closedCost, what a closed table costs.
// true when both succeeded.
bool Record_Recreate(const char *caller, const char *table, unsigned char (*initialize)(), unsigned char (*count)(),
                     const char *closedCost);

// What a table that cannot be opened costs, as the reports above say it.
namespace jux::records {
inline constexpr char kWhiteListClosedCost[] = "white-listed plates are not found while the file cannot be opened";
inline constexpr char kPreAuthorizationClosedCost[] =
    "table closed: pre-authorised plates are not found until it is made anew";
inline constexpr char kPrePaymentClosedCost[] = "table closed: pre-paid plates are not found until it is made anew";
inline constexpr char kPassRecordClosedCost[] = "table closed: pass records are kept in memory until it opens";
}  // namespace jux::records
