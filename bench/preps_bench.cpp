// The upcoming-meetings list against bare SQLite, measured in the same run.
//
//   list_meeting_preps/10000  the list over 10,000 preps with 50,000 linked file rows, as the
//                             command builds it (lock, read and decode every prep row, count each
//                             prep's hotwords, JSON), against bare SQLite reading the same prep
//                             columns and the file paths plus one stat() of each linked path.
//                             Counter `ratio` = ours / bare (target at most 1.3); `bare_ms` is the
//                             reference's time per run.
//
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "db/migrations.hpp"
#include "preps/store.hpp"
#include "support/bench_support.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace preps = talvora_offline_lib::preps;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

// Fills an empty library with generated rows, using one statement per table so that SQLite itself
// produces the rows. The recursive query emits its start row before it tests the bound, so
// preps_count must be at least 1. Ids run from p1 to p<preps_count>, and every third prep gets no
// planned time, which gives the sort both dated and undated rows.
void seed(db::Conn& conn, const std::string& dir, int preps_count, int files_per_prep) {
  must(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO meeting_preps (id, title, planned_at, notes_md, people_json, vocabulary_json, created_at, updated_at) "
      "SELECT 'p' || i, 'Meeting ' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 1000 END, 'Agenda ' || i, "
      "'[\"Ann\",\"Bo\"]', '[{\"term\":\"roadmap\",\"source\":\"notes\",\"ticked\":true},"
      "{\"term\":\"budget\",\"source\":\"file\",\"ticked\":false,\"count\":3}]', i, i FROM n",
      preps_count));
  // Integer division spreads the files evenly over the ids made above: with 5 files per prep, rows
  // 0 to 4 go to p1, rows 5 to 9 to p2, and row 49,999 to p10000.
  must(conn.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                    "INSERT INTO meeting_prep_files (prep_id, path, display_name, text, terms_json, added_at) "
                    "SELECT 'p' || (i / ?2 + 1), ?3 || '/doc' || i || '.pdf', 'doc' || i || '.pdf', '', '[]', i FROM n",
                    preps_count * files_per_prep, files_per_prep, dir));
}

class BareList {
 public:
  explicit BareList(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open bare database");
    // Preps that a job refers to are left out. SQLite sorts NULL first by default, so the leading
    // IS NULL term (0 or 1) puts dated preps ahead: p1, p2, p4 and so on, then p3, p6, p9 by
    // created_at.
    const std::string preps_sql = std::string("SELECT ") + std::string(preps::kPrepColumns) +
                                  " FROM meeting_preps p WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.prep_id = "
                                  "p.id) ORDER BY p.planned_at IS NULL, p.planned_at, p.created_at";
    sqlite3_prepare_v2(db_, preps_sql.c_str(), -1, &preps_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT path FROM meeting_prep_files", -1, &files_, nullptr);
  }
  // Statements go before the connection, because sqlite3_close refuses to close while any are
  // still unfinalized.
  ~BareList() {
    sqlite3_finalize(preps_);
    sqlite3_finalize(files_);
    sqlite3_close(db_);
  }
  // The byte and hit counts are summed only so the caller has a result to keep; a path that does
  // not exist costs its stat() call and adds 0.
  std::size_t run() {
    std::size_t n = 0;
    while (sqlite3_step(preps_) == SQLITE_ROW)
      for (int c = 0; c < 14; ++c) n += static_cast<std::size_t>(sqlite3_column_bytes(preps_, c));
    // Rewinds the prepared statement, so the next run starts at the first row without paying for
    // another prepare.
    sqlite3_reset(preps_);
    struct stat st {};
    while (sqlite3_step(files_) == SQLITE_ROW)
      n += ::stat(reinterpret_cast<const char*>(sqlite3_column_text(files_, 0)), &st) == 0 ? 1 : 0;
    sqlite3_reset(files_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* preps_ = nullptr;
  sqlite3_stmt* files_ = nullptr;
};

void BM_list_meeting_preps(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchDir dir;
  auto library = must(db::open_library(dir.path()));
  {
    // The inner scope gives the lock back before the timed loop takes the library again.
    auto guard = must(library.lock());
    seed(guard.conn(), (dir.path() / "docs").string(), count, 5);
  }
  // Opened after seeding on its own read-only connection, which cannot create the file.
  BareList bare((dir.path() / "library.sqlite3").string());

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = must(preps::with_db(library, [](db::Conn& c) -> talvora_offline_lib::Result<nlohmann::ordered_json> {
      auto list = TRY(preps::list_upcoming(c));
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& s : list) out.push_back(preps::to_json(s));
      return out;
    }));
    benchmark::DoNotOptimize(answer);
    // One reading ends our span and starts the reference's.
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare.run());
    auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    // Only our span is reported as the iteration's time; the reference shows up in the counters
    // alone.
    state.SetIterationTime(ours);
  }
  // A ratio of sums, so longer iterations weigh more: 2.6 s against 2.0 s gives 1.3.
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_list_meeting_preps)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
