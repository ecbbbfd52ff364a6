// The record tables' share of start-up: counting the tables (which opens
// the kept connections). The nightly clears are the lane's jobs
// (lane/JuxBusinessJobs.h).
#pragma once

// Counts the white list, pre-authorisations, pre-payments, pass records and
// unsent deductions, each followed by its "Used/Free" log line, then puts
// the room reserve for records in place.
void Parameter_CountRecordTables();
