// Read errors of the index "jux.db" for the image service tests: SQLite's
// default file system wrapped so that reads of the index file itself (not
// its log) fail with an I/O error, as on a failing card.
#pragma once

namespace wuva_test {

// Installed as SQLite's default file system while it lives (every
// connection opened meanwhile uses it); the one before comes back when it
// goes. One at a time.
class IndexReadFaults {
 public:
  IndexReadFaults();
  ~IndexReadFaults();
  IndexReadFaults(const IndexReadFaults &) = delete;
  IndexReadFaults &operator=(const IndexReadFaults &) = delete;

  // The next count reads fail.
  void fail_next(int count);
  // Every read fails while set.
  void set_failing(bool failing);
  // Reads failed so far.
  int failed() const;
};

}  // namespace wuva_test
