// The lane's nightly housekeeping of the record tables, run by the main
// loop's hourly jobs.
#pragma once

// Hour 2: expired pre-authorisations.
void Business_ClearPreAuthorization();

// Hour 3: expired pre-payments, then old pass records, then old or fully
// sent deductions.
void Business_ClearExpiredRecords();
