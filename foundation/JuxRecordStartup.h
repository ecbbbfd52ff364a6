// The record tables' share of start-up and of the nightly jobs: counting the
// tables (which opens the kept connections) and clearing expired rows.
#pragma once

// Counts the white list, pre-authorisations, pre-payments, pass records and
// unsent deductions, each followed by its "Used/Free" log line.
void Parameter_CountRecordTables();

// Hour 2: expired pre-authorisations.
void Business_ClearPreAuthorization();

// Hour 3: expired pre-payments, then old pass records, then old or fully
// sent deductions.
void Business_ClearExpiredRecords();
