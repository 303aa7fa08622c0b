// The access layer: statement cache, binding and typed readers, transactions, the shared lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/db_test_util.hpp"
#include "db/tx.hpp"
#include "db/work_limit.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;
using talvora_test::TempDir;

// Column v has no declared type, so SQLite applies no conversion and a value keeps the storage
// class it was bound with. The round-trip tests rely on that.
db::Conn scratch(const TempDir& dir) {
  auto c = must(db::Conn::open(dir / "scratch.sqlite3"));
  exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  return c;
}

// Walks SQLite's own list of the connection's prepared statements. A statement kept for reuse
// stays in that list, so the count grows only when SQL is prepared anew.
int live_statements(db::Conn& c) {
  int n = 0;
  for (auto* st = sqlite3_next_stmt(c.raw(), nullptr); st; st = sqlite3_next_stmt(c.raw(), st)) ++n;
  return n;
}

TEST(Conn, CachedStatementIsReusedWithFreshBindings) {
  TempDir dir;
  auto c = scratch(dir);
  const int before = live_statements(c);
  for (int i = 0; i < 3; ++i) must(c.execute("INSERT INTO t (v) VALUES (?1)", i));
  // The first of the three inserts prepares the statement and the other two reuse it, hence one
  // more than before and not three.
  EXPECT_EQ(live_statements(c), before + 1);

  {
    // The scope ends this use before the same SQL is asked for again. The query after it binds
    // nothing, and SQLite reads an unbound parameter as NULL, giving 1; a leftover 7 would give 0.
    auto st = must(c.prepare("SELECT ?1 IS NULL"));
    must(st.bind_all(7));
  }
  // The next user of the same SQL sees none of the previous bindings.
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT ?1 IS NULL"), 1);
}

TEST(Conn, SameSqlNestedInsideItselfGetsItsOwnStatement) {
  TempDir dir;
  auto c = scratch(dir);
  exec(c, "INSERT INTO t (v) VALUES (1), (2), (3)");
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  auto outer = must(c.prepare(kSql));
  must(outer.bind_all(1));
  std::vector<std::int64_t> inner_counts;
  while (must(outer.step())) {
    // The outer statement is halfway through its rows here. Sharing it would rebind ?1 and restart
    // the very cursor that drives the loop.
    auto inner = must(c.prepare(kSql));
    must(inner.bind_all(must(outer.get<std::int64_t>(0))));
    std::int64_t n = 0;
    while (must(inner.step())) ++n;
    inner_counts.push_back(n);
  }
  // Each inner query counts the rows from the outer value upwards: 1 matches 1, 2 and 3, then 2
  // matches two rows and 3 only itself.
  EXPECT_EQ(inner_counts, (std::vector<std::int64_t>{3, 2, 1}));
}

TEST(Conn, BoundValuesRoundTrip) {
  TempDir dir;
  auto c = scratch(dir);
  const db::Blob blob{0x00, 0xff, 0x10};
  // The explicit length keeps the zero byte and the b behind it; built from the bare literal, the
  // string would end after the a.
  const std::string with_nul("a\0b", 3);
  must(c.execute("INSERT INTO t (id, v) VALUES (1, ?1), (2, ?2), (3, ?3), (4, ?4), (5, ?5), (6, ?6), (7, ?7)", blob,
                 with_nul, std::optional<std::int64_t>(), std::optional<double>(2.5), db::Blob{}, true,
                 "'); DROP TABLE t; --"));
  auto st = must(c.prepare("SELECT v FROM t ORDER BY id"));
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<db::Blob>(0)), blob);
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<std::string>(0)), with_nul);
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<std::optional<std::int64_t>>(0)), std::nullopt);
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<std::optional<double>>(0)), 2.5);
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(st.column_type(0), db::ColumnType::blob) << "an empty blob must not turn into NULL";
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<bool>(0)), true);
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.get<std::string>(0)), "'); DROP TABLE t; --");
  EXPECT_FALSE(must(st.step()));
}

TEST(Conn, TypedReadersRefuseOtherTypesWithAClearText) {
  TempDir dir;
  auto c = scratch(dir);
  // One row covers all five SQLite storage classes. The last value exceeds 2147483647, the largest
  // 32-bit integer, but fits in 64 bits, so only the narrow reader has to refuse it.
  auto st = must(c.prepare("SELECT 1 AS i, 2.5 AS r, 'x' AS name, x'00' AS b, NULL AS n, 5000000000 AS big"));
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(st.get<std::string>(0).error(), "column 0 (`i`): expected text, found integer");
  EXPECT_EQ(st.get<std::int64_t>(2).error(), "column 2 (`name`): expected integer, found text");
  EXPECT_EQ(st.get<std::int64_t>(1).error(), "column 1 (`r`): expected integer, found real");
  EXPECT_EQ(st.get<std::string>(3).error(), "column 3 (`b`): expected text, found blob");
  EXPECT_EQ(st.get<std::int64_t>(4).error(), "column 4 (`n`): expected integer, found null");
  EXPECT_EQ(st.get<double>(2).error(), "column 2 (`name`): expected real, found text");
  EXPECT_EQ(st.get<int>(5).error(), "column 5 (`big`): integer 5000000000 out of range for a 32-bit integer");
  EXPECT_EQ(st.get<std::optional<std::string>>(0).error(), "column 0 (`i`): expected text, found integer");
  EXPECT_FALSE(st.get<std::int64_t>(9).has_value());
  // Integers widen to reals; NULL reads as absent.
  EXPECT_EQ(must(st.get<double>(0)), 1.0);
  EXPECT_EQ(must(st.get<std::optional<std::string>>(4)), std::nullopt);
}

TEST(Conn, BatchStopsAtTheFailingStatement) {
  TempDir dir;
  auto c = scratch(dir);
  auto st = c.exec_batch("INSERT INTO t (v) VALUES (1); INSERT INTO missing VALUES (1); INSERT INTO t (v) VALUES (2);");
  EXPECT_EQ(st.error(), "no such table: missing");
  // No transaction surrounds the batch, so the first insert is committed on its own and outlives
  // the error, while the third statement is never reached.
  EXPECT_EQ(column(c, "SELECT v FROM t"), (std::vector<std::string>{"1"}));

  // A single statement is prepared whole or refused, never cut short.
  EXPECT_TRUE(c.prepare("SELECT 1;").has_value());
  EXPECT_FALSE(c.prepare("DELETE FROM t; DROP TABLE t").has_value());
  EXPECT_EQ(count(c, "t"), 1);
}

TEST(Tx, CommitKeepsAndDropRollsBack) {
  TempDir dir;
  auto c = scratch(dir);
  {
    auto tx = must(db::Tx::begin(c));
    exec(c, "INSERT INTO t (v) VALUES ('kept')");
    must(tx.commit());
  }
  {
    auto tx = must(db::Tx::begin(c, db::TxKind::immediate));
    exec(c, "INSERT INTO t (v) VALUES ('dropped')");
  }
  // Autocommit is on exactly when no transaction is open, so this shows that the drop ended the
  // transaction as well as undoing the row.
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(column(c, "SELECT v FROM t"), (std::vector<std::string>{"kept"}));
}

TEST(Tx, NestedTransactionsAreSavepoints) {
  TempDir dir;
  auto c = scratch(dir);
  {
    auto outer = must(db::Tx::begin(c));
    exec(c, "INSERT INTO t (v) VALUES ('outer')");
    {
      // Begun while the outer transaction is open, so it becomes a savepoint. Leaving the scope
      // without a commit undoes this insert alone; the outer row stays.
      auto inner = must(db::Tx::begin(c));
      EXPECT_TRUE(inner.is_savepoint());
      exec(c, "INSERT INTO t (v) VALUES ('inner rolled back')");
    }
    {
      auto inner = must(db::Tx::begin(c));
      exec(c, "INSERT INTO t (v) VALUES ('inner committed')");
      must(inner.commit());
    }
    EXPECT_FALSE(c.autocommit());
    must(outer.commit());
  }
  EXPECT_EQ(column(c, "SELECT v FROM t ORDER BY id"), (std::vector<std::string>{"outer", "inner committed"}));

  {
    auto outer = must(db::Tx::begin(c));
    auto inner = must(db::Tx::begin(c));
    exec(c, "INSERT INTO t (v) VALUES ('gone with the outer')");
    // Committing a savepoint only hands its changes to the enclosing transaction. The outer one is
    // then dropped uncommitted and takes the row with it, so the count stays at the two rows from
    // before.
    must(inner.commit());
  }
  EXPECT_EQ(count(c, "t"), 2);
}

TEST(Tx, FailedCommitStaysOpenAndRollsBackWhenDropped) {
  TempDir dir;
  auto c = scratch(dir);
  exec(c, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    auto tx = must(db::Tx::begin(c));
    exec(c, "INSERT INTO child VALUES (42)");
    EXPECT_EQ(tx.commit().error(), "FOREIGN KEY constraint failed");
    // SQLite keeps a transaction open when a deferred constraint fails its commit, so the drop at
    // the end of the scope still has something to roll back.
    EXPECT_FALSE(c.autocommit());
  }
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(count(c, "child"), 0);
}

TEST(DbState, CopiesShareOneConnectionBehindOneLock) {
  TempDir dir;
  db::DbState state(scratch(dir));
  exec(must(state.lock()).conn(), "INSERT INTO t (id, v) VALUES (1, 0)");
  // Takes its state by value, so each thread works through its own copy. Two threads with 500
  // increments each must end at 1000, which holds only if the copies share one lock.
  auto bump = [](db::DbState s) {
    for (int i = 0; i < 500; ++i) {
      auto done = s.with([](db::Conn& c) -> Result<std::int64_t> {
        // Read and write as two statements: without the lock, increments would be lost.
        auto v = TRY(c.prepare("SELECT v FROM t WHERE id = 1"));
        TRY(v.step());
        auto next = TRY(v.get<std::int64_t>(0)) + 1;
        // Ends the read, so no SELECT is still in progress when the same row is updated.
        v.reset();
        return c.execute("UPDATE t SET v = ?1 WHERE id = 1", next);
      });
      // An exception that leaves a thread's function ends the process, so a failed increment
      // cannot pass unnoticed.
      if (!done) throw std::runtime_error(done.error());
    }
  };
  std::thread a(bump, state), b(bump, state);
  a.join();
  b.join();
  EXPECT_EQ(state.with([](db::Conn& c) -> Result<std::int64_t> { return scalar<std::int64_t>(c, "SELECT v FROM t"); }),
            1000);
}

TEST(DbState, ExceptionWhileHoldingTheLockPoisonsIt) {
  TempDir dir;
  db::DbState state(scratch(dir));
  // Copied before the failure, to show that the poisoning belongs to the shared state and not to
  // the one object the exception passed through.
  auto copy = state;
  EXPECT_THROW(state.with([](db::Conn&) -> Result<int> { throw std::runtime_error("task failed"); }),
               std::runtime_error);
  auto after = copy.with([](db::Conn&) -> Result<int> { return 1; });
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().starts_with("db mutex: poisoned")) << after.error();
  EXPECT_FALSE(copy.lock().has_value());
}

// A holder past its time gives way to a thread that waits for the lock: its statement is
// interrupted, the waiter gets in, and the connection serves the next statement.
TEST(DbState, AHolderPastItsTimeGivesWayToAWaiter) {
  TempDir dir;
  db::DbState state(scratch(dir));
  talvora_offline_lib::util::runtime::CancellationToken backstop;
  // Bounds the test: if nothing cancels the token within 120 seconds, this thread does, and the
  // limit below was given the same token. The cancel near the end comes before the join so that
  // this thread need not sit out its time.
  std::thread give_up([&] {
    if (!backstop.wait_for(std::chrono::seconds(120))) backstop.cancel();
  });
  std::thread waiter;
  db::WorkLimit::Ended ended = db::WorkLimit::Ended::no;
  std::string failure;
  {
    // The scope must close before the waiter is joined. The waiter needs this lock to finish, so
    // joining it while the guard lives would never return.
    auto guard = must(state.lock());
    // Zero seconds puts the holder past its time from the start, so what remains to happen is that
    // another thread waits for the lock.
    db::WorkLimit limit(guard.conn(), backstop, std::chrono::seconds(0));
    waiter = std::thread([&] { (void)must(state.lock()); });
    // Counts for as long as it is let run.
    auto forever = guard->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    auto stepped = forever ? forever->step() : Result<bool>(talvora_offline_lib::err(forever.error()));
    if (!stepped) failure = stepped.error();
    ended = limit.ended();
  }
  waiter.join();
  backstop.cancel();
  give_up.join();
  EXPECT_EQ(ended, db::WorkLimit::Ended::gave_way) << failure;
  EXPECT_NE(failure.find("interrupt"), std::string::npos) << failure;
  EXPECT_EQ(state.with([](db::Conn& c) -> Result<std::int64_t> { return scalar<std::int64_t>(c, "SELECT 7"); }), 7);
}

}  // namespace
