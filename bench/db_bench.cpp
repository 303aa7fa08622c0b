// The library database against bare SQLite, measured in the same run.
//
//   write_segments/5000  replacing a job's 5,000 segments with write_segments (the full-text and
//                        vector triggers, the foreign-key cascades and the JSON of the words
//                        included), against bare SQLite doing the same delete and insert of the
//                        same rows into a plain table in one transaction. Counter `ratio` = ours /
//                        bare; `bare_ms` is the reference's time per run.
//   open_library         opening a library already at the current version: the start-up cost of
//                        the database, in microseconds.
//
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/segments.hpp"
#include "db/tx.hpp"
#include "support/bench_support.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using talvora_bench::BenchDir;
using talvora_bench::must;

// Transcript-like segments: a dozen words each, with per-word timings.
std::vector<db::Segment> make_segments(std::size_t n) {
  static const char* kWords[] = {"so", "the",      "quarterly", "numbers", "look", "better", "than",
                                 "we", "expected", "especially", "in",     "the",  "north",  "region"};
  std::vector<db::Segment> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    db::Segment s;
    s.speaker_key = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.source = "mixed";
    s.start_seconds = static_cast<double>(i) * 4.0;
    s.end_seconds = s.start_seconds + 3.5;
    for (std::size_t w = 0; w < 12; ++w) {
      const char* word = kWords[(i + w) % std::size(kWords)];
      if (!s.text.empty()) s.text += ' ';
      s.text += word;
      const double start = s.start_seconds + static_cast<double>(w) * 0.29;
      s.words.push_back({word, start, start + 0.25, 0.9});
    }
    out.push_back(std::move(s));
  }
  return out;
}

void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// The reference: the same rows into a table of the same columns, without triggers, foreign keys
// or index, by a statement prepared once, in one transaction.
class BareSegments {
 public:
  BareSegments(const fs::path& file, const std::vector<db::Segment>& segments) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open bare database");
    sqlite_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL, "
                     "position INTEGER NOT NULL, start_seconds REAL NOT NULL, end_seconds REAL NOT NULL, "
                     "speaker_key TEXT NOT NULL, text TEXT NOT NULL, words_json TEXT NOT NULL DEFAULT '[]', "
                     "edited INTEGER NOT NULL DEFAULT 0, edit_version INTEGER NOT NULL DEFAULT 0, "
                     "source TEXT NOT NULL DEFAULT 'mixed')");
    sqlite3_prepare_v2(db_, "DELETE FROM segments WHERE job_id = ?1", -1, &delete_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, edited, "
                       "words_json, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8)",
                       -1, &insert_, nullptr);
    for (const auto& s : segments) words_.push_back(must(db::serialize_word_array(s.words)));
  }
  ~BareSegments() {
    sqlite3_finalize(delete_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  void replace(const std::vector<db::Segment>& segments) {
    sqlite_exec(db_, "BEGIN");
    sqlite3_bind_text(delete_, 1, "job", -1, SQLITE_STATIC);
    sqlite3_step(delete_);
    sqlite3_reset(delete_);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      sqlite3_bind_text(insert_, 1, "job", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(i));
      sqlite3_bind_double(insert_, 3, s.start_seconds);
      sqlite3_bind_double(insert_, 4, s.end_seconds);
      sqlite3_bind_text(insert_, 5, s.speaker_key.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 6, s.text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 7, words_[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 8, s.source.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
    }
    sqlite_exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::vector<std::string> words_;
};

void BM_write_segments(benchmark::State& state) {
  const auto segments = make_segments(static_cast<std::size_t>(state.range(0)));
  BenchDir dir;
  auto library = must(db::open_library(dir.path()));
  auto guard = must(library.lock());
  db::Conn& conn = guard.conn();
  must(conn.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
                    "created_at, updated_at) VALUES ('job', 'job', '/a.wav', 'en', 0, 2, 'done', 1, 1)"));
  BareSegments bare(dir.path() / "bare.sqlite3", segments);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto tx = must(db::Tx::begin(conn));
      must(db::write_segments(conn, "job", segments));
      must(tx.commit());
    }
    auto t1 = Clock::now();
    bare.replace(segments);
    auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_write_segments)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_open_library(benchmark::State& state) {
  BenchDir dir;
  must(db::open_library(dir.path()));  // create and migrate once; every run below opens version 30
  for (auto _ : state) {
    auto library = must(db::open_library(dir.path()));
    benchmark::DoNotOptimize(library);
  }
}
BENCHMARK(BM_open_library)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
