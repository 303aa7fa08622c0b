// Reflowing a stored transcript against bare SQLite, measured in the same run.
//
//   reformat_paragraphs/5000  reformat_job_paragraphs on a job of 5,000 stored segments of two
//                             sentences each, with the sentence style (so every segment splits and
//                             all 10,000 rows are written: the refusal counts, the read, the reflow
//                             engine, the JSON of the words and the full-text and vector triggers
//                             included), against bare SQLite deleting the 5,000 rows and inserting
//                             the same 10,000 result rows into a plain table in one transaction.
//                             Counter `ratio` = ours / bare; `bare_ms` is the reference's time per
//                             run; `engine_ms` the reflow engine alone on the same segments, once.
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
#include "editing/reflow.hpp"
#include "editing/reformat.hpp"
#include "support/bench_support.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace editing = talvora_offline_lib::editing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

// Two sentences of a dozen words, with per-word timings.
std::vector<db::Segment> make_segments(std::size_t n) {
  static const char* kWords[] = {"So",   "the",      "quarterly", "numbers", "look",  "better.",
                                 "Than", "expected", "in",        "the",     "north", "region."};
  std::vector<db::Segment> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    db::Segment s;
    s.speaker_key = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.source = "mixed";
    s.start_seconds = static_cast<double>(i) * 4.0;
    s.end_seconds = s.start_seconds + 3.5;
    for (std::size_t w = 0; w < std::size(kWords); ++w) {
      if (!s.text.empty()) s.text += ' ';
      s.text += kWords[w];
      const double start = s.start_seconds + static_cast<double>(w) * 0.29;
      s.words.push_back({kWords[w], start, start + 0.25, 0.9});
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

// The reference: the result rows, already split and serialised, into a plain table of the same
// columns by a statement prepared once, in one transaction.
class BareSegments {
 public:
  BareSegments(const fs::path& file, const std::vector<db::Segment>& rows) : rows_(rows) {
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
                       "words_json, edit_version, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, 0, ?8)",
                       -1, &insert_, nullptr);
    for (const auto& s : rows_) words_.push_back(must(db::serialize_word_array(s.words)));
  }
  ~BareSegments() {
    sqlite3_finalize(delete_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  void replace() {
    sqlite_exec(db_, "BEGIN");
    sqlite3_bind_text(delete_, 1, "job", -1, SQLITE_STATIC);
    sqlite3_step(delete_);
    sqlite3_reset(delete_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const auto& s = rows_[i];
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
  const std::vector<db::Segment>& rows_;
  std::vector<std::string> words_;
};

void BM_reformat_paragraphs(benchmark::State& state) {
  const auto segments = make_segments(static_cast<std::size_t>(state.range(0)));
  const auto engine_start = Clock::now();
  const auto result_rows = editing::reflow_engine(segments, talvora_offline_lib::jobs::ParagraphStyle::sentence);
  const double engine_ms = std::chrono::duration<double, std::milli>(Clock::now() - engine_start).count();
  BenchDir dir;
  auto library = must(db::open_library(dir.path()));
  auto guard = must(library.lock());
  db::Conn& conn = guard.conn();
  must(conn.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
                    "created_at, updated_at, paragraph_style) "
                    "VALUES ('job', 'job', '/a.wav', 'en', 0, 2, 'done', 1, 1, 'sentence')"));
  BareSegments bare(dir.path() / "bare.sqlite3", result_rows);

  double ours_total = 0;
  double bare_total = 0;
  double reset_total = 0;
  for (auto _ : state) {
    {
      // The unsplit transcript again, outside the timing.
      const auto w0 = Clock::now();
      auto tx = must(db::Tx::begin(conn));
      must(db::write_segments(conn, "job", segments));
      must(tx.commit());
      reset_total += std::chrono::duration<double>(Clock::now() - w0).count();
    }
    auto t0 = Clock::now();
    const auto counts = must(editing::reformat_job_paragraphs(conn, "job"));
    auto t1 = Clock::now();
    bare.replace();
    auto t2 = Clock::now();
    if (counts.after != result_rows.size()) throw std::runtime_error("the reflow did not split every segment");
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
  // The splitting alone (no database), once: how much of our time is the engine's.
  state.counters["engine_ms"] = engine_ms;
  // The library's own replacement of the job's rows (write_segments), untimed above: the share of
  // the triggers and cascades that any rewrite of a transcript pays.
  state.counters["write_segments_ms"] = reset_total * 1000.0 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_reformat_paragraphs)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
