// Retention cleaner of the image service: a thread that keeps the memory
// card from filling up. Once a day from 03:00 (UTC+8) it removes the day
// directories of the picture tree older than the store days (key "42"), and
// whenever a picture write meets a full disk it removes the oldest day at
// once. Both remove every tree in the picture root that is not the tenant's
// folder, and delete the index rows of the days they remove. The picture root
// must therefore be a directory of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

// Module convention: 0 on success, 1 on failure (an empty picture root).
int wuva_cleanimage_init(int argc, char **argv);
void wuva_cleanimage_destroy();

// Asks for a disk-full purge (called by the JPEG write on ENOSPC or EDQUOT).
// Safe from any thread; wakes the cleaner at once. The number of the notice,
// for wuva_cleanimage_wait_purge.
std::uint64_t wuva_cleanimage_notify_disk_full();

// Waits until a disk-full purge begun after the notice has run, at most
// limit, and no longer once the cleaner is not running or stop is set.
// Whether it ran (a write refused for room may then be tried once more).
bool wuva_cleanimage_wait_purge(std::uint64_t notice, std::chrono::milliseconds limit,
                                const std::atomic<unsigned> &stop);

// How long a picture write refused for room waits for the purge it woke:
// the removal of a day's tree on a slow card.
inline constexpr std::chrono::seconds kWuvaPurgeWaitLimit{120};

// Asks for a disk-full purge on behalf of a file of the working directory
// that found no room ("jux.pid", the index), when the picture tree lies on
// the working directory's file system: only then does the purge make room
// there.
void wuva_cleanimage_notify_working_directory_full();

// True while a disk-full purge has been asked for and not yet taken up.
bool wuva_cleanimage_disk_full_requested();

// Takes the request up: returns whether one was pending and clears it.
bool wuva_cleanimage_take_disk_full();

// Removes a directory with everything below it. Symbolic links are never
// followed: a link (at the top or anywhere below) is removed as a link. A
// plain file or a missing path is left alone. Single failures are ignored.
void wuva_cleanimage_remove_tree(const char *path);

// The thread body: a disk-full purge when asked, the daily pass when due,
// then a wait of up to an hour that a notice or a stop ends at once.
void wuva_cleanimage_thread();

// One pass each, as the thread runs them (for the thread and for tests).
void wuva_cleanimage_daily_pass(std::time_t now);
void wuva_cleanimage_disk_full_purge();

// The store days the daily pass last used (30 until key "42" says otherwise).
int wuva_cleanimage_store_days();

// For tests: the clock the cleaner reads (seconds since 1970, UTC) and the
// length of its "hour" wait. Set before wuva_cleanimage_init; an empty
// function restores the system clock.
void wuva_cleanimage_set_clock(std::function<std::time_t()> now, std::chrono::milliseconds hour);
