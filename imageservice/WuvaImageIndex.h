// The index "jux.db" of the picture store: one SQLite connection shared by
// the capture, upload and retention threads, and what keeps it usable. A
// damaged index, found by the quick check at start or by any statement
// later, is set aside under a dated name and a fresh one takes its place,
// filled with the rows that can still be read from the old file: the
// service goes on, and only the pictures whose rows sat in the damaged
// pages are lost for upload.
#pragma once

#include <sqlite3.h>

#include <functional>

// Name of the index database in the working directory.
inline constexpr char kWuvaDatabaseFile[] = "jux.db";

// How long a statement on "jux.db" waits for a lock held by another
// connection (an outside reader or writer) before it fails.
inline constexpr int kWuvaDatabaseBusyMs = 5000;

// Opens "jux.db" (creating it and its table), checks it, and sets a damaged
// one (SQLITE_CORRUPT, SQLITE_NOTADB) aside for a fresh one, as it does one
// SQLite cannot use at all (a folder in its place, a format it does not
// read). SQLITE_OK; SQLITE_FULL when the working directory has no room for
// it and SQLITE_BUSY when the failure passes by itself (an I/O error such
// as a read error of a failing card, a lock held past its wait, no memory
// or descriptors): the index is then kept as it is and tried again at each
// use; otherwise the code of the failure that keeps it closed.
int wuva_imageindex_open();
// Whether the index was opened for use but could not be yet (no room, a
// passing failure): each use tries it again.
bool wuva_imageindex_waiting();
// Closes the connection; statements fail from then on.
void wuva_imageindex_close();

// Runs use on the connection and returns its result code (the step's or
// the first failure's), SQLITE_MISUSE while the index is closed. A result
// that shows a damaged index (SQLITE_CORRUPT, SQLITE_NOTADB) sets it aside,
// makes the fresh one and runs use once more on it, so use must start from
// scratch each time. An index that could not be made again (a full
// working directory) is tried again at the next use. A write refused for
// want of room is followed by a checkpoint that empties the index's log
// and gives its bytes back; when that worked, use runs once more. use
// must not itself call this function.
int wuva_imageindex_run(const std::function<int(sqlite3 *)> &use);

// Whether a result code says the index file is damaged.
bool wuva_imageindex_damaged(int rc);
