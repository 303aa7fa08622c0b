#pragma once
// The library database connection and its statements.
//
// A Conn owns one sqlite3 connection and a cache of prepared statements keyed by their SQL text.
// Conn::prepare hands out a Stmt that borrows the cached statement; when the Stmt goes away the
// statement is reset and its bindings cleared, ready for the next caller. A Stmt must not outlive
// its Conn. Every value reaches SQL as a bound parameter: never build SQL from outside text.
//
//   auto st = TRY(conn.prepare("SELECT name FROM jobs WHERE id = ?1"));
//   TRY(st.bind_all(job_id));
//   while (TRY(st.step())) names.push_back(TRY(st.get<std::string>(0)));
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace talvora_offline_lib::db {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::db";

using Blob = std::vector<std::uint8_t>;

enum class ColumnType { integer, real, text, blob, null };

std::string_view column_type_name(ColumnType t);

class Conn;
namespace detail {
struct StmtSlot;
}

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in "?1". Text and blobs are copied by SQLite.
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::span<const std::uint8_t> blob);
  Status bind(int index, const Blob& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <typename T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, … in order.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    [[maybe_unused]] int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Advances the statement: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows; gives the number of rows the statement changed. The
  // statement is reset afterwards (bindings kept), ready to be bound and run again.
  Result<std::int64_t> exec();
  // Rewinds the statement so it can run again; bindings are kept. Needed between runs of a query
  // that was stepped with step().
  void reset();

  int column_count() const;
  std::string_view column_name(int col) const;
  ColumnType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ColumnType::null; }

  // Typed readers of the current row. A value of another storage type fails with a text such as
  // "column 3 (`name`): expected text, found integer"; integers are accepted where a real is
  // expected. Supported: std::int64_t, int, bool, double, std::string, Blob and std::optional of
  // each (NULL reads as std::nullopt).
  template <typename T>
  Result<T> get(int col) const;

  // The SQL text the statement was prepared from.
  std::string_view sql() const;

 private:
  friend class Conn;
  friend class Batch;
  Stmt(sqlite3_stmt* stmt, detail::StmtSlot* slot) : stmt_(stmt), slot_(slot) {}
  void release() noexcept;
  std::string type_error(int col, std::string_view expected) const;
  std::string error_text() const;

  sqlite3_stmt* stmt_ = nullptr;
  detail::StmtSlot* slot_ = nullptr;  // the cache entry, or null for a statement this Stmt owns alone
};

// Walks the statements of a text one at a time (migrations, schema scripts). Each Stmt it gives is
// its own and is finalised when dropped.
class Batch {
 public:
  Batch(Conn& conn, std::string_view sql);
  // The next statement, or std::nullopt after the last one. Comments and blank text are skipped.
  Result<std::optional<Stmt>> next();

 private:
  Conn* conn_;
  std::string_view rest_;
};

template <> Result<std::int64_t> Stmt::get<std::int64_t>(int col) const;
template <> Result<int> Stmt::get<int>(int col) const;
template <> Result<bool> Stmt::get<bool>(int col) const;
template <> Result<double> Stmt::get<double>(int col) const;
template <> Result<std::string> Stmt::get<std::string>(int col) const;
template <> Result<Blob> Stmt::get<Blob>(int col) const;
template <> Result<std::optional<std::int64_t>> Stmt::get<std::optional<std::int64_t>>(int col) const;
template <> Result<std::optional<int>> Stmt::get<std::optional<int>>(int col) const;
template <> Result<std::optional<bool>> Stmt::get<std::optional<bool>>(int col) const;
template <> Result<std::optional<double>> Stmt::get<std::optional<double>>(int col) const;
template <> Result<std::optional<std::string>> Stmt::get<std::optional<std::string>>(int col) const;
template <> Result<std::optional<Blob>> Stmt::get<std::optional<Blob>>(int col) const;

// What an earlier look at the database can be compared with to learn whether anything changed
// since: the connection, the commits of every other connection (PRAGMA data_version) and the rows
// this connection changed itself. Equal stamps of one connection mean nothing was committed in
// between; a rolled-back change may still move it, which only makes a comparison say "changed".
struct ChangeStamp {
  std::uint64_t connection = 0;
  std::int64_t others = 0;
  std::int64_t own = 0;
  bool operator==(const ChangeStamp&) const = default;
};

class Conn {
 public:
  // Opens (and creates) a database file read-write without SQLite's per-connection mutex, with
  // extended result codes and a busy timeout of five seconds. The caller serialises all use.
  // Errors read "open sqlite {path}: {cause}".
  static Result<Conn> open(const std::filesystem::path& path);

  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A statement from the cache, prepared on first use. Only one statement is given as SQL; a
  // second use of the same text while the first Stmt is alive gets a private copy.
  Result<Stmt> prepare(std::string_view sql);

  // Prepares, binds the arguments to ?1, ?2, … and runs one statement; gives the changed rows.
  template <typename... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    return st.exec();
  }

  // Runs every statement of a text in order, ignoring the rows they return; stops at the first
  // failure with that statement's error. Takes no parameters and opens no transaction.
  Status exec_batch(std::string_view sql);

  // Whether the schema has a table (or virtual table) of this name.
  Result<bool> has_table(std::string_view name);
  // The text of the most recent error on this connection.
  std::string last_error() const;
  // False inside an open transaction.
  bool autocommit() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by INSERT, UPDATE and DELETE since the connection opened (not by DDL).
  std::int64_t total_changes() const;
  // The stamp of the database as this connection sees it now; none inside an open transaction,
  // whose changes can still roll back without the stamp going back. Take it between statements.
  // Errors: "read data_version: {cause}".
  Result<std::optional<ChangeStamp>> change_stamp();
  const std::filesystem::path& path() const;
  // The threads waiting for the lock that serialises this connection (DbState counts them), so that
  // a long holder can give way (db::WorkLimit). Safe to read and change without the lock.
  int waiting_holders() const;
  void add_waiting_holder(int delta);
  // The raw handle, for the few APIs this wrapper does not cover. Do not close it.
  sqlite3* raw() const;

 private:
  friend class Batch;
  friend class Tx;
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::db
