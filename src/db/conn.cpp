/*
 * Wraps one SQLite connection so that a statement is compiled once and then lent out again and
 * again. Conn::prepare finds or fills a cache slot and marks it in use; the Stmt it returns binds,
 * steps and reads, and its release frees the slot. Batch bypasses the cache and compiles a script
 * piece by piece. Failures come back as error texts, mostly SQLite's own. Nothing here takes a
 * lock, so callers must take turns on a connection; only the count of waiting holders is atomic.
 */
#include "db/conn.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <unordered_map>

#include "db/conn_impl.hpp"

namespace talvora_offline_lib::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A failed open may leave no handle at all, and then only the result code can supply a text.
std::string db_error(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::integer: return "integer";
    case ColumnType::real: return "real";
    case ColumnType::text: return "text";
    case ColumnType::blob: return "blob";
    case ColumnType::null: return "null";
  }
  return "unknown";
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_), slot_(other.slot_) {
  // The source must forget the statement, or its destructor would reset or finalize what this
  // object now uses.
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement held until now goes back first; otherwise its slot would stay marked in use
    // and later calls for that SQL would compile private copies.
    release();
    stmt_ = other.stmt_;
    slot_ = other.slot_;
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// Ends the use of the statement. A borrowed one is rewound and its parameters set back to NULL
// before the slot is marked free, so the next borrower inherits neither a half-read result nor old
// values. A private one is destroyed. A null stmt_, as in a moved-from object, makes this do
// nothing.
void Stmt::release() noexcept {
  if (!stmt_) return;
  if (slot_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
}

std::string Stmt::error_text() const { return sqlite3_errmsg(sqlite3_db_handle(stmt_)); }

namespace {
Status bind_result(sqlite3_stmt* stmt, int index, int rc) {
  if (rc == SQLITE_OK) return {};
  // SQLite's fixed text for this code speaks of a column index, so the parameter number in the
  // prefix is what points to the mistake.
  const char* msg = rc == SQLITE_RANGE ? sqlite3_errstr(rc) : sqlite3_errmsg(sqlite3_db_handle(stmt));
  return err(fmt::format("bind parameter {}: {}", index, msg));
}
}  // namespace

Status Stmt::bind(int index, std::int64_t value) {
  return bind_result(stmt_, index, sqlite3_bind_int64(stmt_, index, value));
}

Status Stmt::bind(int index, double value) {
  return bind_result(stmt_, index, sqlite3_bind_double(stmt_, index, value));
}

Status Stmt::bind(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text (a default-constructed view) stays empty text.
  const char* data = value.data() ? value.data() : "";
  return bind_result(stmt_, index, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind(int index, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL; an empty blob stays an empty blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  return bind_result(stmt_, index, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

Status Stmt::bind(int index, std::nullptr_t) { return bind_result(stmt_, index, sqlite3_bind_null(stmt_, index)); }

// Any result other than a row or the end, a busy database included, becomes an error. A query left
// on a row keeps its read open until reset() or the end of the Stmt.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_text());
}

Result<std::int64_t> Stmt::exec() {
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return err(row.error());
    }
    if (!*row) break;
  }
  reset();
  // SQLite updates this counter for INSERT, UPDATE and DELETE only; after any other statement it
  // still holds the earlier count.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Stmt::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

ColumnType Stmt::column_type(int col) const {
  // This is the storage type of the value in the current row, not the declared type of the column,
  // so it can differ from row to row.
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::string_view Stmt::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? text : "";
}

std::string Stmt::type_error(int col, std::string_view expected) const {
  // The range comes first because the name and type used in the other message need an existing
  // column.
  if (col < 0 || col >= column_count())
    return fmt::format("column {}: out of range ({} columns)", col, column_count());
  return fmt::format("column {} (`{}`): expected {}, found {}", col, column_name(col), expected,
                     column_type_name(column_type(col)));
}

template <>
Result<std::int64_t> Stmt::get<std::int64_t>(int col) const {
  // Without the type check SQLite would convert silently, for example the text '12' to 12 or 'abc'
  // to 0. The range tests stand first so that column_type is asked only about a real column.
  if (col < 0 || col >= column_count() || column_type(col) != ColumnType::integer) return err(type_error(col, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

template <>
Result<int> Stmt::get<int>(int col) const {
  auto v = TRY(get<std::int64_t>(col));
  // 3000000000 fits in 64 bits but exceeds INT_MAX, 2147483647, so it is refused here instead of
  // being changed by the cast.
  if (v < INT_MIN || v > INT_MAX)
    return err(fmt::format("column {} (`{}`): integer {} out of range for a 32-bit integer", col, column_name(col), v));
  return static_cast<int>(v);
}

template <>
Result<bool> Stmt::get<bool>(int col) const {
  // SQLite stores no separate boolean type, so any nonzero integer, such as 2 or -1, reads as
  // true.
  return TRY(get<std::int64_t>(col)) != 0;
}

template <>
Result<double> Stmt::get<double>(int col) const {
  if (col >= 0 && col < column_count()) {
    auto t = column_type(col);
    if (t == ColumnType::real || t == ColumnType::integer) return sqlite3_column_double(stmt_, col);
  }
  return err(type_error(col, "real"));
}

template <>
Result<std::string> Stmt::get<std::string>(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ColumnType::text) return err(type_error(col, "text"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The size is asked for after the text, since fetching the text may convert it and change its
  // length. Passing the size on keeps NUL bytes inside the text.
  int size = sqlite3_column_bytes(stmt_, col);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

template <>
Result<Blob> Stmt::get<Blob>(int col) const {
  if (col < 0 || col >= column_count() || column_type(col) != ColumnType::blob) return err(type_error(col, "blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a blob of length zero, which is a valid value and not an
  // error.
  if (!data || size <= 0) return Blob{};
  return Blob(data, data + size);
}

namespace {
template <typename T>
Result<std::optional<T>> get_optional(const Stmt& st, int col) {
  // Only a real NULL gives an empty optional. A bad column number or a wrong type falls through to
  // the plain reader and fails there.
  if (col >= 0 && col < st.column_count() && st.is_null(col)) return std::optional<T>{};
  return std::optional<T>(TRY(st.get<T>(col)));
}
}  // namespace

template <>
Result<std::optional<std::int64_t>> Stmt::get<std::optional<std::int64_t>>(int col) const {
  return get_optional<std::int64_t>(*this, col);
}
template <>
Result<std::optional<int>> Stmt::get<std::optional<int>>(int col) const {
  return get_optional<int>(*this, col);
}
template <>
Result<std::optional<bool>> Stmt::get<std::optional<bool>>(int col) const {
  return get_optional<bool>(*this, col);
}
template <>
Result<std::optional<double>> Stmt::get<std::optional<double>>(int col) const {
  return get_optional<double>(*this, col);
}
template <>
Result<std::optional<std::string>> Stmt::get<std::optional<std::string>>(int col) const {
  return get_optional<std::string>(*this, col);
}
template <>
Result<std::optional<Blob>> Stmt::get<std::optional<Blob>>(int col) const {
  return get_optional<Blob>(*this, col);
}

// ---- Batch ----

Batch::Batch(Conn& conn, std::string_view sql) : conn_(&conn), rest_(sql) {}

Result<std::optional<Stmt>> Batch::next() {
  sqlite3* db = conn_->raw();
  while (!rest_.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, rest_.data(), static_cast<int>(rest_.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) return err(db_error(db, rc));
    // Moves past the compiled piece before looking at stmt, because a piece holding only blanks or
    // comments compiles to null. With "CREATE TABLE a(x); -- end" the first call returns the
    // CREATE, and the second skips the comment and returns nullopt.
    rest_.remove_prefix(static_cast<std::size_t>(tail - rest_.data()));
    if (stmt) return std::optional<Stmt>(Stmt(stmt, nullptr));
  }
  return std::optional<Stmt>();
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&& other) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept = default;
Conn::~Conn() = default;

Conn::Impl::~Impl() {
  // Cached statements are finalized here, not by the Stmt that borrows them.
  for (auto& [sql, slot] : cache) sqlite3_finalize(slot->stmt);
  // close_v2 waits for any statement still alive instead of failing with SQLITE_BUSY.
  if (db) sqlite3_close_v2(db);
}

Result<Conn> Conn::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  auto fail = [&](std::string_view cause) { return err(fmt::format("open sqlite {}: {}", name, cause)); };
  // SQLite takes a C string and would stop at the NUL, opening a file with a shorter name.
  if (name.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  if (sqlite3_threadsafe() == 0) return fail("the SQLite library was built without thread support");

  // The library is private data: create it owner-only. SQLite gives its -wal and -shm files the
  // database file's mode. A URI or the in-memory name is left to SQLite.
  std::error_code ec;
  if (!name.starts_with("file:") && name != ":memory:" && !std::filesystem::exists(path, ec) && !ec) {
    // The "x" mode fails if the file has appeared since the check, so an existing database is
    // neither emptied nor given a new mode. SQLite accepts the empty file as a new database.
    if (std::FILE* f = std::fopen(name.c_str(), "wx")) {
      std::fclose(f);
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
    }
  }

  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                         SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    // The text is copied before the close, which frees the handle that owns it. A failed open
    // usually still yields a handle to close.
    std::string cause = db_error(db, rc);
    sqlite3_close_v2(db);
    return fail(cause);
  }
  static std::atomic<std::uint64_t> opened{0};
  auto impl = std::make_unique<Impl>();
  impl->db = db;
  impl->path = path;
  // Numbers start at 1 and differ for each connection opened in this process, so stamps from two
  // connections never compare equal.
  impl->serial = ++opened;
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));  // impl closes the handle
  return Conn(std::move(impl));
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3* db = impl_->db;
  auto it = impl_->cache.find(sql);
  if (it != impl_->cache.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Stmt(it->second->stmt, it->second.get());
  }
  // True only when the text has no entry yet. If the entry exists but is in use, it keeps its
  // place and the new statement stays out of the cache.
  const bool cache_it = it == impl_->cache.end();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), cache_it ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return err(db_error(db, rc));
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!stmt) return err("empty statement");
  // SQLite compiles only the first statement; silently dropping the rest would hide a mistake.
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    // "SELECT 1; " passes, while a comment after the semicolon is refused just like a second
    // statement.
    if (*p != ';' && !std::isspace(static_cast<unsigned char>(*p))) {
      sqlite3_finalize(stmt);
      return err("more than one statement given to prepare (use exec_batch)");
    }
  }
  if (!cache_it) return Stmt(stmt, nullptr);  // the cached one is busy (a nested use of the same SQL)
  auto slot = std::make_unique<detail::StmtSlot>();
  slot->stmt = stmt;
  slot->in_use = true;
  // The slot lives on the heap, so this address stays valid when its owner moves into the cache
  // and as the cache grows.
  auto* raw_slot = slot.get();
  impl_->cache.emplace(std::string(sql), std::move(slot));
  return Stmt(stmt, raw_slot);
}

Status Conn::exec_batch(std::string_view sql) {
  // Each statement is compiled only after the one before it has run, so a script can create a
  // table and then fill it. When one fails, the earlier ones stay applied unless the caller rolls
  // back a transaction of its own.
  Batch batch(*this, sql);
  while (auto st = TRY(batch.next())) TRY(st->exec());
  return {};
}

Result<bool> Conn::has_table(std::string_view name) {
  // Views have another type and are not found, and the comparison is case-sensitive, unlike table
  // names in SQL.
  auto st = TRY(prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TRY(st.bind(1, name));
  return st.step();
}

std::string Conn::last_error() const { return sqlite3_errmsg(impl_->db); }
bool Conn::autocommit() const { return sqlite3_get_autocommit(impl_->db) != 0; }
std::int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }
std::int64_t Conn::total_changes() const { return sqlite3_total_changes64(impl_->db); }

Result<std::optional<ChangeStamp>> Conn::change_stamp() {
  if (!autocommit()) return std::optional<ChangeStamp>();
  auto read = [&]() -> Result<std::int64_t> {
    // This value moves when another connection commits, but not for this connection's own commits,
    // which is why the stamp also carries total_changes.
    auto st = TRY(prepare("PRAGMA data_version"));
    if (!TRY(st.step())) return err("no row");
    return st.get<std::int64_t>(0);
  };
  const std::int64_t others = TRY_CTX(read(), "read data_version");
  // If the stamp is {1, 4, 10} and this connection then updates three rows, the next one is {1, 4,
  // 13} and compares unequal.
  return std::optional<ChangeStamp>(ChangeStamp{impl_->serial, others, total_changes()});
}
const std::filesystem::path& Conn::path() const { return impl_->path; }

int Conn::waiting_holders() const { return impl_->waiting.load(std::memory_order_relaxed); }

// The caller adds 1 and later takes it away again with a negative delta. Relaxed order suffices
// for a bare count, but it must not be used to signal that other data is ready.
void Conn::add_waiting_holder(int delta) { impl_->waiting.fetch_add(delta, std::memory_order_relaxed); }
sqlite3* Conn::raw() const { return impl_->db; }

}  // namespace talvora_offline_lib::db
