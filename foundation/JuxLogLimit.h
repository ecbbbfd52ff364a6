// Log lines that a misbehaving peer can cause at any rate (bad frames, stray
// bytes, unasked replies): each kind of line goes out at most once per
// period, the ones held back are counted, and the count goes out as a line
// of its own before the next line of that kind (or when the owner flushes).
// A peer streaming bad frames then costs a few lines a second instead of
// megabytes.
//
// One limiter per source of such lines, used from one thread. The clock is
// the caller's (device-clock seconds, steady milliseconds): the limiter only
// compares the values it is given, and a clock that jumps back starts a new
// period at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jux::logging {

// Hex dumps of outside bytes in log lines stop after this many bytes.
inline constexpr size_t kLoggedDumpBytes = 64;

// "%02x " for each of the first `limit` bytes of p[0, n), then "... " when
// more were left out.
std::string HexDump(const uint8_t *p, size_t n, size_t limit = kLoggedDumpBytes);

class LogLineLimit {
 public:
  static constexpr unsigned kKinds = 16;

  // `owner` begins the count lines ("<owner>: %u more <label>").
  explicit LogLineLimit(const char *owner) : owner_(owner) {}

  // Whether a line of `kind` (below kKinds; larger values share the last)
  // may go out at `now`: the first of each period does, later ones of the
  // same period are counted. Before it goes out, the count of those held
  // back since the last one is logged at `level` with `label`; counts of
  // other kinds whose period has passed go out too.
  bool Due(unsigned kind, const char *label, unsigned char level, int64_t now, int64_t period = 1);

  // Every count held back goes out now (the source is closed or reset).
  void Flush();

  // Lines of `kind` held back so far (tests).
  unsigned HeldBack(unsigned kind) const { return kinds_[Index(kind)].held; }

 private:
  struct Kind {
    bool printed = false;  // a line of this kind went out at `at`
    int64_t at = 0;
    unsigned held = 0;
    const char *label = "";
    unsigned char level = 4;
  };
  static unsigned Index(unsigned kind) { return kind < kKinds ? kind : kKinds - 1; }
  void Report(Kind &k);

  const char *owner_;
  Kind kinds_[kKinds];
};

}  // namespace jux::logging
