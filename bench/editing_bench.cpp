// Single segment edits on a 5,000-segment job against the bare SQLite statements that write the
// same rows, measured edit by edit in the same run.
//
//   update_segment  the command as the front end sends it: through the command table's dispatcher
//                   of a headless back end (argument parsing, the task pool, the hop to the
//                   blocking pool, lock, transaction, word-list check, counter read-back, highlight
//                   statement, the answer), until its reply arrives, against one bare UPDATE of the
//                   same text and words; direct_p50_us and direct_ratio_p50 time the same edit on
//                   the held connection, without the table and the pools; task_pool_p50_us and
//                   task_pool_ratio_p50 time it as a task-pool body that hands its step to the
//                   blocking pool and waits (one hand-off more than the edit commands pay).
//   split_segment   the command the same way against a bare transaction of the position shift,
//                   the left UPDATE and the right INSERT.
//
// Both sides work on copies of one library file, so the reference fires the same full-text
// triggers and maintains the same index. Counters: p50_us and p99_us of ours, bare_p50_us and
// bare_p99_us of the reference, and ratio_p50 / ratio_p99 = ours / bare (the target is at most 2).
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/segments.hpp"
#include "db/tx.hpp"
#include "editing/segment_edits.hpp"
#include "editing/split_merge.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace db = talvora_offline_lib::db;
namespace startup = talvora_offline_lib::startup;
using Json = nlohmann::ordered_json;
namespace ed = talvora_offline_lib::editing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

constexpr std::size_t kSegments = 5000;

// A dozen timed words per segment, as a recogniser writes them.
db::Segment make_segment(std::size_t i, std::size_t variant) {
  static const char* kWords[] = {"so", "the",      "quarterly",  "numbers", "look", "better", "than",
                                 "we", "expected", "especially", "in",      "the",  "north",  "region"};
  db::Segment s;
  s.speaker_key = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
  s.source = "mixed";
  s.start_seconds = static_cast<double>(i) * 4.0;
  s.end_seconds = s.start_seconds + 3.5;
  for (std::size_t w = 0; w < 12; ++w) {
    const char* word = kWords[(i + w + variant) % std::size(kWords)];
    if (!s.text.empty()) s.text += ' ';
    s.text += word;
    const double start = s.start_seconds + static_cast<double>(w) * 0.29;
    s.words.push_back({word, start, start + 0.25, 0.9});
  }
  return s;
}

struct Edit {
  std::string text;
  std::string words_json;
};

Edit edit_of(const db::Segment& s) { return {s.text, must(db::serialize_word_array(s.words))}; }

// Two copies of one library holding job "job" with kSegments segments; ids are 1..kSegments.
struct Libraries {
  BenchDir dir;
  fs::path ours_dir = dir.path() / "ours";
  fs::path bare_file = dir.path() / "bare.sqlite3";

  Libraries() {
    fs::create_directories(ours_dir);
    {
      auto library = must(db::open_library(ours_dir));
      auto guard = must(library.lock());
      db::Conn& conn = guard.conn();
      must(conn.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, "
                        "status, created_at, updated_at) VALUES ('job', 'job', '/a.wav', 'en', 0, 2, 'done', 1, 1)"));
      std::vector<db::Segment> segments;
      for (std::size_t i = 0; i < kSegments; ++i) segments.push_back(make_segment(i, 0));
      auto tx = must(db::Tx::begin(conn));
      must(db::write_segments(conn, "job", segments));
      must(tx.commit());
    }
    fs::copy_file(ours_dir / std::string(db::kLibraryFileName), bare_file);
  }
};

class Bare {
 public:
  explicit Bare(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open bare library");
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  }
  ~Bare() {
    for (auto* st : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    statements_.push_back(st);
    return st;
  }
  void run(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// One command as the window sends it: the table's dispatcher runs it on the task pool (and the body
// hops to the blocking pool for the database); the reply ends the wait.
void invoke(const startup::HeadlessApp& headless, std::string_view name, const Json& payload) {
  std::promise<app::CommandResult> answered;
  auto answer = answered.get_future();
  app::AppState& state = headless.state();
  if (!state.commands->invoke(state, name, payload.dump(), "main",
                              [&answered](app::CommandResult r) { answered.set_value(std::move(r)); }))
    throw std::runtime_error(std::string(name) + ": not in the table");
  const app::CommandResult r = answer.get();
  if (!r) throw std::runtime_error(std::string(name) + ": " + r.error().dump());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& bare) {
  const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  const double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  state.counters["ratio_p50"] = b50 > 0 ? p50 / b50 : 0;
  state.counters["ratio_p99"] = b99 > 0 ? p99 / b99 : 0;
}

double micros_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void BM_update_segment(benchmark::State& state) {
  Libraries libs;
  auto headless = must(startup::headless_start({.data_dir = libs.ours_dir}));
  db::DbState& library = *headless.state().db;
  headless.state().commands->add("update_segment_on_task_pool", app::Dispatch::task, {"request"},
                                 [](const app::CommandArgs& a, app::AppState& s) -> talvora_offline_lib::Result<Json> {
                                   const auto request = TRY(a.get<ed::UpdateSegmentRequest>("request"));
                                   return Json(TRY(ed::update_segment(*s.db, request)));
                                 });
  Bare bare(libs.bare_file);
  sqlite3_stmt* update = bare.prepare(
      "UPDATE segments SET text = ?3, words_json = ?4, edited = 1, edit_version = edit_version + 1 "
      "WHERE id = ?1 AND job_id = ?2");
  std::vector<double> ours, direct, task_pool, reference;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t i = (n * 7919) % kSegments;  // spread over the job
    const Edit e = edit_of(make_segment(i, ++n));
    const auto id = static_cast<std::int64_t>(i + 1);

    const ed::UpdateSegmentRequest request{"job", id, e.text, e.words_json, {}, std::nullopt};
    const Json payload = {{"request", {{"job_id", "job"}, {"segment_id", id}, {"text", e.text},
                                       {"words_json", e.words_json}}}};
    auto t0 = Clock::now();
    invoke(headless, "update_segment", payload);
    const double us = micros_since(t0);

    t0 = Clock::now();
    invoke(headless, "update_segment_on_task_pool", payload);
    task_pool.push_back(micros_since(t0));

    // The same edit on the connection, under the lock but without the hop to the blocking pool.
    t0 = Clock::now();
    {
      auto guard = must(library.lock());
      must(ed::update_segment(guard.conn(), request));
    }
    direct.push_back(micros_since(t0));

    t0 = Clock::now();
    sqlite3_bind_int64(update, 1, id);
    sqlite3_bind_text(update, 2, "job", -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 3, e.text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 4, e.words_json.c_str(), -1, SQLITE_STATIC);
    bare.run(update);
    reference.push_back(micros_since(t0));
    ours.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  report(state, ours, reference);
  state.counters["direct_p50_us"] = percentile(direct, 0.5);
  state.counters["direct_ratio_p50"] = percentile(direct, 0.5) / std::max(percentile(reference, 0.5), 1e-9);
  state.counters["task_pool_p50_us"] = percentile(task_pool, 0.5);
  state.counters["task_pool_ratio_p50"] = percentile(task_pool, 0.5) / std::max(percentile(reference, 0.5), 1e-9);
}
BENCHMARK(BM_update_segment)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_split_segment(benchmark::State& state) {
  Libraries libs;
  auto headless = must(startup::headless_start({.data_dir = libs.ours_dir}));
  Bare bare(libs.bare_file);
  sqlite3_stmt* read = bare.prepare("SELECT position, source FROM segments WHERE id = ?1 AND job_id = ?2");
  sqlite3_stmt* push = bare.prepare("UPDATE segments SET position = position + 1 WHERE job_id = ?1 AND position > ?2");
  sqlite3_stmt* left = bare.prepare(
      "UPDATE segments SET text = ?1, words_json = ?2, end_seconds = ?3, edited = 1, "
      "edit_version = edit_version + 1 WHERE id = ?4 AND job_id = ?5");
  sqlite3_stmt* right = bare.prepare(
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, source, "
      "edited, edit_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 1)");
  std::vector<double> ours, reference;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t i = (n++ * 7919) % kSegments;
    db::Segment s = make_segment(i, 0);
    db::Segment l = s, r = s;
    l.words.resize(6);
    r.words.erase(r.words.begin(), r.words.begin() + 6);
    const Edit le = edit_of(l), re = edit_of(r);
    const auto cut = s.text.find(' ', s.text.size() / 2);
    const std::string left_text = s.text.substr(0, cut), right_text = s.text.substr(cut);
    const auto id = static_cast<std::int64_t>(i + 1);
    const double left_end = l.words.back().end, right_start = r.words.front().start;

    const Json payload = {{"request",
                           {{"job_id", "job"},
                            {"left_id", id},
                            {"left_text", left_text},
                            {"left_words_json", le.words_json},
                            {"left_end_seconds", left_end},
                            {"right_text", right_text},
                            {"right_words_json", re.words_json},
                            {"right_start_seconds", right_start},
                            {"right_end_seconds", s.end_seconds},
                            {"right_speaker_key", s.speaker_key}}}};
    auto t0 = Clock::now();
    invoke(headless, "split_segment", payload);
    const double us = micros_since(t0);

    t0 = Clock::now();
    bare.exec("BEGIN");
    sqlite3_bind_int64(read, 1, id);
    sqlite3_bind_text(read, 2, "job", -1, SQLITE_STATIC);
    if (sqlite3_step(read) != SQLITE_ROW) throw std::runtime_error("bare: no left segment");
    const std::int64_t position = sqlite3_column_int64(read, 0);
    const std::string source = reinterpret_cast<const char*>(sqlite3_column_text(read, 1));
    sqlite3_reset(read);
    sqlite3_bind_text(push, 1, "job", -1, SQLITE_STATIC);
    sqlite3_bind_int64(push, 2, position);
    bare.run(push);
    sqlite3_bind_text(left, 1, left_text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(left, 2, le.words_json.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(left, 3, left_end);
    sqlite3_bind_int64(left, 4, id);
    sqlite3_bind_text(left, 5, "job", -1, SQLITE_STATIC);
    bare.run(left);
    sqlite3_bind_text(right, 1, "job", -1, SQLITE_STATIC);
    sqlite3_bind_int64(right, 2, position + 1);
    sqlite3_bind_double(right, 3, right_start);
    sqlite3_bind_double(right, 4, s.end_seconds);
    sqlite3_bind_text(right, 5, s.speaker_key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(right, 6, right_text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(right, 7, re.words_json.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(right, 8, source.c_str(), -1, SQLITE_STATIC);
    bare.run(right);
    bare.exec("COMMIT");
    reference.push_back(micros_since(t0));
    ours.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  report(state, ours, reference);
}
BENCHMARK(BM_split_segment)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
