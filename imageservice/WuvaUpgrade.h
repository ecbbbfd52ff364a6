// Upgrade module of the image service: carries out the orders the lane
// controller hands over in "upgrade.conf" with SIGUSR2 (program upgrade with
// an MD5 check and a backup, file transfer to a path, file upload to object
// storage) and reports every step to the cloud.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Module convention: 0 on success. Sends report 201 "Started" from a thread
// of its own: the start does not wait on the cloud. Order attempts wait for
// that report (it gives up within a few seconds), so it stays the first.
int wuva_upgrade_init();
// Sets the stop flag (a running download ends at its next progress check)
// and joins every order thread, so the lock is never torn down while an
// order holds it.
void wuva_upgrade_destroy();

// Starts one order attempt on a thread of its own (one per SIGUSR2).
void wuva_upgrade_start_attempt();
// One order attempt on the calling thread: takes the upgrade lock without
// waiting and runs the order, or reports 400 "InProcess" when another order
// holds it.
void wuva_upgrade_attempt();

// One order from "upgrade.conf"; the caller holds the upgrade lock.
void wuva_upgrade_on_sigusr2();

// Sends one state report to the cloud; the answer is not looked at. The
// whole exchange takes at most a few seconds (kWuvaHttpBudgetMs).
void wuva_upgrade_report_state(int code, const char *desc, unsigned long long percent);

// Downloads the order's url into a new file of its own, named prefix
// followed by a unique suffix and created 0751 (never through an existing
// name), with the MD5 check when check is set. The body may not exceed the
// order's size (or 64 MiB when the order names none). 0 on success with the
// file's name in path; 1 on failure (already reported, the file removed).
int wuva_upgrade_download(const char *prefix, bool check, std::string &path);

// Body callback of the download: counts, hashes, writes and flushes the
// piece to fd and reports the bytes received so far (302 "Progress") at
// most once per tenth of the order's size (of the download's limit when
// the order names none); the download reports the total once more at its
// end unless that was the last report. Returns length, or 0 when the piece
// could not be written or flushed or the body grew past its limit (the
// download then ends as failed).
std::size_t wuva_upgrade_on_body_chunk(int fd, const char *data, std::size_t length);

// Whether a name of the working directory is a download an earlier order
// left behind: "<app>.tmp" or "WUV62BREG.bin" (any case) followed by "."
// and six letters or digits. They are removed when the module starts and
// before every download.
bool wuva_upgrade_download_leftover(std::string_view name);

// For tests: called during a program upgrade once the backup is kept and
// before the download takes the program's name (nullptr: nothing).
void wuva_upgrade_set_swap_hook(void (*hook)());

// Base address of the state reports for a credential URL: the URL cut
// before the first "/" after its scheme.
void wuva_upgrade_report_base(const char *sts_url, char *out, std::size_t size);
