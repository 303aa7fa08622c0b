// Other commands while a pasted page is searched, against the same commands on an idle library,
// measured in the same run.
//
//   commands_during_pasted_search
//       A library of 10,000 segments (50 jobs of 200; texts with the word frequencies of spoken
//       English, support/transcript_text.hpp) and a pasted text of 100 KB made of such segments as
//       paragraphs. `library_search` runs with the pasted text through the command table (the
//       full-text arm: no embedding model is installed); once it is inside its first statement and
//       holds the library's connection, `list_jobs` (or `update_segment` of one segment) is called
//       through the table on another thread. Counters:
//         list_jobs_ms, update_segment_ms             answer time during the search (mean)
//         idle_list_jobs_ms, idle_update_segment_ms   the same calls on the idle library, same run
//         list_jobs_ratio, update_segment_ratio       during / idle
//         list_jobs_max_ms, update_segment_max_ms     the longest answer during a search
//         search_ms, search_max_ms                    the search alone with nobody waiting: how long
//                                                     it holds the connection
//         gave_way                                    searches that stopped for a waiting command
//                                                     (their hold limit passed) / searches with one
//
// Environment: TALVORA_LIBRARY_WAIT_BENCH_SEGMENTS (default 10000), TALVORA_LIBRARY_WAIT_BENCH_PASTE_KB
// (default 100). Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "db/work_limit.hpp"
#include "search/hybrid.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/transcript_text.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;
namespace db = talvora_offline_lib::db;
namespace search = talvora_offline_lib::search;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using talvora_bench::BenchDir;
using talvora_bench::must;

constexpr int kSegmentsPerJob = 200;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void fill_library(db::Conn& conn, std::size_t segments, std::mt19937& rng, const talvora_bench::TranscriptText& text) {
  auto tx = must(db::Tx::begin(conn));
  auto job = must(conn.prepare(
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
      "created_at, updated_at, finished_at, duration_seconds) "
      "VALUES (?1, ?2, ?3, 'en', 1, 2, 'whisper-small', 'done', ?4, ?4, ?4, 800.0)"));
  auto speaker = must(conn.prepare("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)"));
  auto segment = must(conn.prepare(
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  const std::size_t jobs = (segments + kSegmentsPerJob - 1) / kSegmentsPerJob;
  for (std::size_t j = 0; j < jobs; ++j) {
    const std::string id = "job-" + std::to_string(j);
    must(job.bind_all(id, "Meeting " + std::to_string(j), "/media/" + id + ".m4a",
                      std::int64_t{1'700'000'000'000} + static_cast<std::int64_t>(j)));
    must(job.exec());
    for (const char* key : {"SPEAKER_00", "SPEAKER_01"}) {
      must(speaker.bind_all(id, key, key));
      must(speaker.exec());
    }
    for (int s = 0; s < kSegmentsPerJob && j * kSegmentsPerJob + static_cast<std::size_t>(s) < segments; ++s) {
      must(segment.bind_all(id, s, s * 4.0, s * 4.0 + 3.5, s % 2 ? "SPEAKER_01" : "SPEAKER_00", text.segment(rng)));
      must(segment.exec());
    }
  }
  must(tx.commit());
}

// Set at the first look of the search's work limit: the search is inside a statement and holds the
// connection.
std::atomic<bool> search_inside{false};
void mark_inside(const db::Conn&) { search_inside.store(true, std::memory_order_release); }

struct Series {
  std::vector<double> ms;
  double mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return ms.empty() ? 0 : s / static_cast<double>(ms.size());
  }
  double max() const { return ms.empty() ? 0 : *std::ranges::max_element(ms); }
};

void BM_commands_during_pasted_search(benchmark::State& state) {
  const std::size_t segments = env_size("TALVORA_LIBRARY_WAIT_BENCH_SEGMENTS", 10'000);
  const std::size_t paste_bytes = env_size("TALVORA_LIBRARY_WAIT_BENCH_PASTE_KB", 100) * 1024;
  BenchDir dir;
  auto started = must(startup::headless_start({.data_dir = dir.path(), .start_background_tasks = false}));
  std::mt19937 rng(7);
  const talvora_bench::TranscriptText text;
  must(started.state().db->with([&](db::Conn& c) -> talvora_offline_lib::Status {
    fill_library(c, segments, rng, text);
    return {};
  }));
  std::string pasted;
  while (pasted.size() < paste_bytes) pasted += text.segment(rng) + ".\n\n";
  const std::string search_payload = Json{{"request", {{"query", pasted}}}}.dump();
  const auto terms_from = Clock::now();
  benchmark::DoNotOptimize(search::fts_match_expression(pasted));
  const double terms_ms = ms_since(terms_from);
  const std::int64_t segment_id = must(started.state().db->with([](db::Conn& c) -> talvora_offline_lib::Result<std::int64_t> {
    auto st = TRY(c.prepare("SELECT MIN(id) FROM segments"));
    TRY(st.step());
    return st.get<std::int64_t>(0);
  }));
  int edits = 0;
  auto edit_payload = [&] {
    return Json{{"request",
                 {{"job_id", "job-0"},
                  {"segment_id", segment_id},
                  {"text", "an edited line number " + std::to_string(++edits)},
                  {"words_json", "[]"}}}}
        .dump();
  };
  auto list_jobs = [&] { return started.call("list_jobs"); };
  auto update_segment = [&] { return started.call("update_segment", edit_payload()); };

  Series idle_list, idle_edit, busy_list, busy_edit, alone;
  int with_waiter = 0, gave_way = 0;
  const std::string too_long = search::search_too_long_text(std::chrono::milliseconds(search::search_hold_limit_ms.load()));
  // One search while `command` is asked of the table once the search holds the connection; answers
  // the command's time.
  auto during_search = [&](const auto& command) -> double {
    search_inside = false;
    db::WorkLimit::on_look = &mark_inside;
    auto searched = std::async(std::launch::async, [&] { return started.call("library_search", search_payload); });
    while (!search_inside.load(std::memory_order_acquire) &&
           searched.wait_for(std::chrono::microseconds(50)) != std::future_status::ready) {
    }
    const auto t0 = Clock::now();
    auto answer = command();
    const double ms = ms_since(t0);
    auto result = searched.get();
    db::WorkLimit::on_look = nullptr;
    if (!answer) throw std::runtime_error("a command failed during the search: " + answer.error().dump());
    ++with_waiter;
    if (!result) {
      if (result.error() != Json(too_long)) throw std::runtime_error("search: " + result.error().dump());
      ++gave_way;
    }
    return ms;
  };

  for (auto _ : state) {
    auto t0 = Clock::now();
    auto hits = started.call("library_search", search_payload);
    alone.ms.push_back(ms_since(t0));
    if (!hits || hits->empty()) {
      state.SkipWithError("the pasted search found nothing");
      break;
    }
    t0 = Clock::now();
    if (!list_jobs()) throw std::runtime_error("list_jobs failed");
    idle_list.ms.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!update_segment()) throw std::runtime_error("update_segment failed");
    idle_edit.ms.push_back(ms_since(t0));
    busy_list.ms.push_back(during_search(list_jobs));
    busy_edit.ms.push_back(during_search(update_segment));
    state.SetIterationTime(busy_list.ms.back() / 1000.0);
  }
  state.counters["list_jobs_ms"] = busy_list.mean();
  state.counters["idle_list_jobs_ms"] = idle_list.mean();
  state.counters["list_jobs_ratio"] = idle_list.mean() > 0 ? busy_list.mean() / idle_list.mean() : 0;
  state.counters["list_jobs_max_ms"] = busy_list.max();
  state.counters["update_segment_ms"] = busy_edit.mean();
  state.counters["idle_update_segment_ms"] = idle_edit.mean();
  state.counters["update_segment_ratio"] = idle_edit.mean() > 0 ? busy_edit.mean() / idle_edit.mean() : 0;
  state.counters["update_segment_max_ms"] = busy_edit.max();
  state.counters["terms_ms"] = terms_ms;
  state.counters["search_ms"] = alone.mean();
  state.counters["search_max_ms"] = alone.max();
  state.counters["gave_way"] = with_waiter > 0 ? static_cast<double>(gave_way) / with_waiter : 0;
}
BENCHMARK(BM_commands_during_pasted_search)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
