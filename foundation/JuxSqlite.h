// The small SQLite layer every database user of the programs shares: an
// owning connection handle and a prepared statement that is finalized when
// it goes out of scope, with the binders and readers the tables need for
// fixed-width byte fields and device-clock times.
//
// Each operation prepares, steps and finalizes its own statement; nothing
// here keeps statements across calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace jux::sqlite {

// Owner of one open SQLite connection; empty (null) while closed.
class Connection {
 public:
  sqlite3 *get() const { return m_db.get(); }
  explicit operator bool() const { return m_db != nullptr; }
  friend bool operator==(const Connection &d, std::nullptr_t) { return d.m_db == nullptr; }
  // Takes ownership of db (which may be null); closes the previous one.
  void reset(sqlite3 *db = nullptr) { m_db.reset(db); }

 private:
  struct Closer {
    // close_v2: a statement still alive in the caller's scope cannot keep the
    // connection (and its memory) open for ever.
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> m_db;
};

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3 *db, const char *sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  bool ok() const { return m_rc == SQLITE_OK && m_stmt != nullptr; }
  sqlite3_stmt *get() const { return m_stmt; }

  // Raw bytes (NULs included) as TEXT; the table keeps the field as it is.
  void bindBytes(int index, const void *data, int length) {
    sqlite3_bind_text(m_stmt, index, static_cast<const char *>(data), length, SQLITE_TRANSIENT);
  }
  void bindByte(int index, unsigned char value) { bindBytes(index, &value, 1); }
  // Device-clock times are kept in their signed 32-bit form.
  void bindTime(int index, std::uint32_t value) {
    sqlite3_bind_int(m_stmt, index, static_cast<std::int32_t>(value));
  }
  void bindInt(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }

  int step() { return sqlite3_step(m_stmt); }
  void reset() { sqlite3_reset(m_stmt); }

  // The first `width` bytes of a TEXT column, NUL-padded when shorter.
  void columnBytes(int column, void *out, std::size_t width) const {
    std::memset(out, 0, width);
    const void *text = sqlite3_column_blob(m_stmt, column);
    const int length = sqlite3_column_bytes(m_stmt, column);
    if (text != nullptr && length > 0) {
      std::memcpy(out, text, static_cast<std::size_t>(length) < width ? static_cast<std::size_t>(length) : width);
    }
  }
  unsigned char columnByte(int column) const {
    unsigned char value = 0;
    columnBytes(column, &value, 1);
    return value;
  }
  // Times come back as their unsigned 32-bit value whatever form was stored.
  std::uint32_t columnTime(int column) const {
    return static_cast<std::uint32_t>(sqlite3_column_int64(m_stmt, column));
  }
  std::int64_t columnInt(int column) const { return sqlite3_column_int64(m_stmt, column); }

 private:
  sqlite3_stmt *m_stmt = nullptr;
  int m_rc = SQLITE_ERROR;
};

}  // namespace jux::sqlite

// The record tables' name for a table's global connection (empty while the
// table is closed).
using RecordDatabase = jux::sqlite::Connection;
