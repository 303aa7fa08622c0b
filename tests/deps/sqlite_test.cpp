// SQLite as the system builds it: the sqlite-vec extension for nearest-neighbour search and FTS5 with
// diacritic folding for full-text search.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include "test_paths.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Owns a private in-memory database that vanishes on close. Copying is disabled because two owners
// would close the same handle twice.
class Db {
 public:
  Db() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open database");
    }
  }
  // The v2 close tolerates statements that are still open and puts off the real close until they
  // are finalized.
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }

  void exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // The message is allocated by SQLite and may be null, so it is copied and freed before the
    // throw, which would otherwise leak it.
    const std::string text = msg ? msg : "";
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement. Declare it after its Db, so that it is finalized first.
class Stmt {
 public:
  // A failed prepare leaves stmt_ null, so throwing here leaks nothing even though the destructor
  // does not run.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void load_vec0(sqlite3* db) {
  // Enables extension loading for the C API only; SQL's load_extension() stays off.
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
  char* msg = nullptr;
  // The entry point is named outright, so SQLite does not have to derive it from the library's
  // file name.
  const int rc = sqlite3_load_extension(db, TALVORA_VEC0_PATH, "sqlite3_vec_init", &msg);
  const std::string text = msg ? msg : "";
  sqlite3_free(msg);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

TEST(SqliteVec, Vec0TableAnswersKnnQueryInDistanceOrder) {
  Db db;
  load_vec0(db.get());
  db.exec("CREATE VIRTUAL TABLE chunks USING vec0(embedding float[4])");

  // Distances from the query (1, 0, 0, 0) are 1 for row 1, 0 for row 2, about 2.24 for row 3, 3.16
  // for row 4 and 0.14 for row 5. The three nearest are therefore 2, 5, 1, which is not insertion
  // order.
  const std::vector<std::pair<sqlite3_int64, std::array<float, 4>>> rows = {
      {1, {0, 0, 0, 0}}, {2, {1, 0, 0, 0}}, {3, {0, 2, 0, 0}}, {4, {0, 0, 3, 0}}, {5, {0.9f, 0.1f, 0, 0}}};
  {
    Stmt insert(db.get(), "INSERT INTO chunks(rowid, embedding) VALUES (?1, ?2)");
    for (const auto& [id, v] : rows) {
      sqlite3_bind_int64(insert.get(), 1, id);
      // The vector is bound as its 16 raw bytes, four 32-bit floats to match float[4].
      sqlite3_bind_blob(insert.get(), 2, v.data(), sizeof v, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
      // A stepped statement must be reset before its parameters can be bound again for the next
      // row.
      sqlite3_reset(insert.get());
    }
  }

  // Debian's SQLite (3.40) does not hand LIMIT to virtual tables: the neighbour count goes in `k`.
  Stmt knn(db.get(), "SELECT rowid, distance FROM chunks WHERE embedding MATCH ?1 AND k = 3 ORDER BY distance");
  const std::array<float, 4> query = {1, 0, 0, 0};
  sqlite3_bind_blob(knn.get(), 1, query.data(), sizeof query, SQLITE_TRANSIENT);
  std::vector<sqlite3_int64> ids;
  std::vector<double> distances;
  int rc;
  // rc outlives the loop so that a normal end, SQLITE_DONE, can be told from an error that stopped
  // the rows early.
  while ((rc = sqlite3_step(knn.get())) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(knn.get(), 0));
    distances.push_back(sqlite3_column_double(knn.get(), 1));
  }
  ASSERT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db.get());
  EXPECT_EQ(ids, (std::vector<sqlite3_int64>{2, 5, 1}));
  ASSERT_EQ(distances.size(), 3u);
  EXPECT_NEAR(distances[0], 0.0, 1e-6);
  EXPECT_NEAR(distances[1], std::sqrt(0.02), 1e-5);  // L2 by default
  EXPECT_NEAR(distances[2], 1.0, 1e-6);
}

TEST(SqliteFts5, Unicode61RemoveDiacriticsFoldsAccentsAndCase) {
  Db db;
  // The same tokenizer runs over stored text and queries, so "Café" and "CAFÉ" both become "cafe"
  // and meet in the index.
  db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61 remove_diacritics 2')");
  db.exec("INSERT INTO docs(rowid, body) VALUES (1, 'Meet at the Café at noon'), (2, 'Coffee shop notes'),"
          " (3, 'Crème brûlée recipe')");

  // Two words must both occur, in whatever order, so "creme brulee" finds row 3. "caf" finds
  // nothing because FTS5 matches whole tokens unless the query asks for a prefix with a star.
  const std::vector<std::pair<const char*, std::vector<sqlite3_int64>>> cases = {
      {"cafe", {1}}, {"CAFÉ", {1}}, {"café", {1}}, {"creme brulee", {3}}, {"coffee", {2}}, {"caf", {}},
  };
  Stmt search(db.get(), "SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rowid");
  for (const auto& [query, expected] : cases) {
    sqlite3_bind_text(search.get(), 1, query, -1, SQLITE_TRANSIENT);
    std::vector<sqlite3_int64> found;
    int rc;
    while ((rc = sqlite3_step(search.get())) == SQLITE_ROW) found.push_back(sqlite3_column_int64(search.get(), 0));
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db.get());
    EXPECT_EQ(found, expected) << query;
    // Makes the statement ready for the next query text; the new bind replaces the old one.
    sqlite3_reset(search.get());
  }
}

}  // namespace
