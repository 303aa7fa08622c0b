// The library list against its own SQL run bare, measured in the same run.
//
//   list_jobs   `list_jobs` through the command table (the database step, the strict row reader
//               and the JSON of every job) over a library of 10,000 finished jobs with 1,000,000
//               segments, 2 speakers and a few redactions each, against the same SQL text run on
//               a second, bare SQLite connection to the same file, stepping every row and reading
//               every column. Counter `ratio` = ours / bare (target: below 1.2); `bare_ms` is
//               the reference's time per run.
//
//   get_job     `get_job` of one transcript of 5,000 segments with word timings, through the command
//               table and written as compact JSON as the wire carries it, against the segment query
//               run bare on a second connection, every column of every row read. Counter `ratio` =
//               ours / bare; `bare_ms` as above.
//
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "db/tx.hpp"
#include "jobs/listing.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "util/json.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;
namespace db = talvora_offline_lib::db;
namespace jobs = talvora_offline_lib::jobs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 10'000;
constexpr int kSegmentsPerJob = 100;

using talvora_bench::BenchDir;
using talvora_bench::must;

// One transaction, each statement prepared once. The full-text index is not read by the list, so
// its insert trigger is set aside while the segments go in (indexing a million texts would make
// the set-up most of the run) and put back unchanged afterwards.
void fill_library(db::Conn& conn) {
  auto tx = must(db::Tx::begin(conn));
  const std::string trigger_sql = [&] {
    auto st = must(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'segments_after_insert_fts'"));
    if (!must(st.step())) throw std::runtime_error("no full-text insert trigger");
    return must(st.get<std::string>(0));
  }();
  must(conn.exec_batch("DROP TRIGGER segments_after_insert_fts"));
  auto job = must(conn.prepare(
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
      "created_at, updated_at, finished_at, duration_seconds) "
      "VALUES (?1, ?2, ?3, 'en', 1, 2, 'whisper-small', 'done', ?4, ?4, ?4, 600.5)"));
  auto speaker = must(conn.prepare("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)"));
  auto segment = must(conn.prepare(
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  auto redaction = must(conn.prepare(
      "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type) "
      "VALUES (?1, ?2, 0, 4, 0, 400, 'PERSON')"));
  for (int j = 0; j < kJobs; ++j) {
    const std::string id = "job-" + std::to_string(j);
    must(job.bind_all(id, "Meeting " + std::to_string(j), "/media/" + id + ".m4a", std::int64_t{1'700'000'000'000} + j));
    must(job.exec());
    for (const char* key : {"SPEAKER_00", "SPEAKER_01"}) {
      must(speaker.bind_all(id, key, key));
      must(speaker.exec());
    }
    for (int s = 0; s < kSegmentsPerJob; ++s) {
      must(segment.bind_all(id, s, s * 4.0, s * 4.0 + 3.5, s % 2 ? "SPEAKER_01" : "SPEAKER_00",
                            "the quarterly numbers look better than expected"));
      must(segment.exec());
      if (s % 40 == 0) {
        must(redaction.bind_all(id, conn.last_insert_rowid()));
        must(redaction.exec());
      }
    }
  }
  must(conn.exec_batch(trigger_sql));
  must(tx.commit());
}

// The reference: the same SQL on its own connection, every column of every row read.
class BareList {
 public:
  explicit BareList(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open bare connection");
    if (sqlite3_prepare_v2(db_, jobs::kListJobsSql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~BareList() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  std::size_t run() {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    const int columns = sqlite3_column_count(stmt_);
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt_, c)) {
          case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt_, c) & 1); break;
          case SQLITE_FLOAT: bytes += sqlite3_column_double(stmt_, c) > 0; break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(stmt_, c));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
            break;
          default: break;
        }
      }
    }
    sqlite3_reset(stmt_);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_list_jobs(benchmark::State& state) {
  BenchDir dir;
  auto started = must(startup::headless_start({.data_dir = dir.path(), .start_background_tasks = false}));
  must(started.state().db->with([](db::Conn& c) -> talvora_offline_lib::Status {
    fill_library(c);
    return {};
  }));
  BareList bare(dir.path() / db::kLibraryFileName);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = started.call("list_jobs");
    auto t1 = Clock::now();
    const std::size_t rows = bare.run();
    auto t2 = Clock::now();
    if (!answer || answer->size() != kJobs || rows != kJobs) {
      state.SkipWithError("list_jobs did not list every job");
      break;
    }
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_list_jobs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int kLongSegments = 5'000;
constexpr const char* kLongJob = "long-job";

void fill_long_transcript(db::Conn& conn) {
  auto tx = must(db::Tx::begin(conn));
  must(conn.exec_batch(
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
      "created_at, updated_at, finished_at, duration_seconds) VALUES ('long-job', 'Long talk', '/media/long.m4a', 'en', "
      "1, 2, 'whisper-small', 'done', 1, 1, 1, 20000.0);"
      "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('long-job', 'SPEAKER_00', 'Anna'), "
      "('long-job', 'SPEAKER_01', 'Bram');"));
  auto segment = must(conn.prepare(
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  const std::string text = "the quarterly numbers look better than expected";
  for (int s = 0; s < kLongSegments; ++s) {
    std::string words = "[";
    double t = s * 4.0;
    for (const char* w : {"the", "quarterly", "numbers", "look", "better", "than", "expected"}) {
      if (words.size() > 1) words += ",";
      words += fmt::format(R"({{"word":"{}","start":{:.2f},"end":{:.2f},"confidence":0.93}})", w, t, t + 0.4);
      t += 0.5;
    }
    words += "]";
    must(segment.bind_all(kLongJob, s, s * 4.0, s * 4.0 + 3.5, s % 2 ? "SPEAKER_01" : "SPEAKER_00", text, words));
    must(segment.exec());
  }
  must(tx.commit());
}

// The reference: the transcript's segment query on its own connection, every column read.
class BareSegments {
 public:
  explicit BareSegments(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open bare connection");
    const char* sql =
        "SELECT s.id, s.job_id, s.position, s.start_seconds, s.end_seconds, s.speaker_key, "
        "COALESCE(sp.display_name, s.speaker_key), s.text, s.edited, s.words_json, s.edit_version, s.source "
        "FROM segments s LEFT JOIN speakers sp ON sp.job_id = s.job_id AND sp.speaker_key = s.speaker_key "
        "WHERE s.job_id = ?1 ORDER BY s.position ASC";
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_bind_text(stmt_, 1, kLongJob, -1, SQLITE_STATIC);
  }
  ~BareSegments() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  std::size_t run() {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    const int columns = sqlite3_column_count(stmt_);
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) {
          benchmark::DoNotOptimize(sqlite3_column_text(stmt_, c));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt_, c) & 1);
        }
      }
    }
    sqlite3_reset(stmt_);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_get_job(benchmark::State& state) {
  BenchDir dir;
  auto started = must(startup::headless_start({.data_dir = dir.path(), .start_background_tasks = false}));
  must(started.state().db->with([](db::Conn& c) -> talvora_offline_lib::Status {
    fill_long_transcript(c);
    return {};
  }));
  BareSegments bare(dir.path() / db::kLibraryFileName);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = started.call("get_job", R"({"jobId":"long-job"})");
    const std::string wire = answer ? talvora_offline_lib::util::json::to_compact(*answer) : std::string();
    auto t1 = Clock::now();
    const std::size_t rows = bare.run();
    auto t2 = Clock::now();
    if (!answer || (*answer)["segments"].size() != kLongSegments || rows != kLongSegments) {
      state.SkipWithError("get_job did not return every segment");
      break;
    }
    benchmark::DoNotOptimize(wire.size());
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations() * kLongSegments);
}
BENCHMARK(BM_get_job)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
