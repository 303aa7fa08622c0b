// The assistant's reading tools against the bare operations they wrap, measured in the same run.
//
//   search_tool        the `search` tool through the common head (access gate, folder listing, scope,
//                      job listing, title matching, the answer's text) over a library of 100,000
//                      segments in one shared folder (200 jobs of 500 segments, texts with the word
//                      frequencies of spoken English) against the bare library search it wraps
//                      (the same request to the host's library_search; without the embedding model
//                      both run the full-text arm). Counters: `p50_ms`, `bare_p50_ms`, `ratio_p50`
//                      (target <= 1.2); `folders_p50_ms` and `titles_p50_ms`, the two reads of the
//                      tool's own (the folder list, and the id, name, file and folder of the jobs
//                      the call may see, kept in memory while the library is unchanged);
//                      `titles_read_p50_ms`, the same titles read from the database, as after a
//                      change; `after_write_p50_ms` and `ratio_after_write_p50`, the tool right
//                      after a write to one job row (untimed), so that every call reads the titles
//                      again; `bare_one_step_p50_ms` and `ratio_one_step_p50`, the bare search run
//                      as one task on the blocking pool as the tool runs (the bare call hands its
//                      search and its relevance step to the pool one by one).
//   get_transcript     a 40,000-character page of a 5,000-segment job through the tool against the
//                      bare SQL that reads the segments the page shows (id, speaker, text and start
//                      of each, in position order). Counters: `p50_ms` (target < 50), `bare_p50_ms`,
//                      `ratio_p50`, `segments_shown`.
//
// Environment: TALVORA_ASSISTANT_BENCH_ITERATIONS (default 200).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <random>

#include "app/app_state.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant/call_tool.hpp"
#include "assistant/job_title_cache.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "db/tx.hpp"
#include "jobs/job.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/transcript_text.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace tl = talvora_offline_lib;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

int iterations() {
  const char* v = std::getenv("TALVORA_ASSISTANT_BENCH_ITERATIONS");
  return v ? std::max(1, std::atoi(v)) : 200;
}

void add_job(tl::db::Conn& c, const std::string& id, const std::string& folder, int segments,
             const talvora_bench::TranscriptText& text, std::mt19937& rng) {
  tl::jobs::NewJob row;
  row.id = id;
  row.name = "Recording " + id;
  row.original_path = "/recordings/" + id + ".wav";
  row.language = "en";
  row.model_id = "whisper-small";
  row.source_kind = "audio";
  row.media_kind = "audio";
  if (!folder.empty()) row.folder_id = folder;
  must(tl::jobs::insert_job(c, row));
  must(c.execute("UPDATE jobs SET status = 'done', duration_seconds = ?2 WHERE id = ?1", id, segments * 3.0));
  std::vector<tl::db::Segment> rows;
  for (int i = 0; i < segments; ++i) {
    tl::db::Segment s;
    s.speaker_key = i % 2 ? "SPEAKER_01" : "SPEAKER_00";
    s.text = text.segment(rng);
    s.source = "mixed";
    s.start_seconds = i * 3.0;
    s.end_seconds = s.start_seconds + 3.0;
    rows.push_back(std::move(s));
  }
  must(tl::db::write_segments(c, id, rows));
}

struct Library {
  talvora_bench::BenchDir dir;
  std::optional<tl::startup::HeadlessApp> app;
  tl::settings::AssistantAccess access;

  Library() {
    app.emplace(must(tl::startup::headless_start({.data_dir = dir.path() / "data", .start_background_tasks = false})));
    access.enabled = true;
    access.folder_ids = {"shared"};
    talvora_bench::TranscriptText text;
    std::mt19937 rng(7);
    must(app->state().db->with([&](tl::db::Conn& c) -> tl::Status {
      auto tx = TRY(tl::db::Tx::begin(c));
      TRY(c.execute("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('shared', 'Shared', 1, 1)"));
      for (int j = 0; j < 200; ++j) add_job(c, "job" + std::to_string(j), "shared", 500, text, rng);
      add_job(c, "long", "shared", 5000, text, rng);
      return tx.commit();
    }));
  }

  tl::assistant::ToolOutcome call(const std::string& tool, const nlohmann::ordered_json& args) {
    tl::assistant::AppToolHost host(app->state());
    const auto arguments = tl::json::Value::from_json(args);
    const std::string client = "bench";
    return tl::assistant::run_assistant_tool({arguments, host, access, client, tool});
  }
};

template <typename F>
double p50_ms(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return talvora_bench::percentile(ms, 0.5);
}

Library& library() {
  static Library lib;
  return lib;
}

void search_tool(benchmark::State& state) {
  Library& lib = library();
  const auto& queries = talvora_bench::library_queries();
  tl::assistant::AppToolHost host(lib.app->state());
  // The visible job ids, as the tool hands them to the search.
  std::vector<std::string> ids;
  for (const auto& job : must(host.list_jobs())) ids.push_back(job.job.id);
  for (auto _ : state) {
    // The tool, the bare search and the bare search as one step take turns on each query, so that a
    // change of the machine's load falls on all three alike.
    std::vector<double> ours_ms, bare_ms, bare_one_step_ms;
    auto timed = [](std::vector<double>& into, auto&& f) {
      const auto t0 = Clock::now();
      f();
      into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (int i = 0; i < iterations(); ++i) {
      const std::string& query = queries[i % queries.size()];
      tl::search::LibrarySearchRequest request;
      request.query = query;
      request.job_filter = ids;
      request.k = 8;
      timed(ours_ms, [&] {
        auto out = lib.call("search", {{"query", query}});
        if (out.status != tl::assistant::ToolStatus::ok) throw std::runtime_error(out.text);
      });
      timed(bare_ms, [&] { benchmark::DoNotOptimize(must(host.library_search(request))); });
      // The bare search as one task on the blocking pool, its own steps inline: one hand-off, like the tool.
      timed(bare_one_step_ms, [&] {
        benchmark::DoNotOptimize(
            must(tl::util::runtime::run_blocking("bench search", [&] { return host.library_search(request); })));
      });
    }
    const double ours = talvora_bench::percentile(ours_ms, 0.5);
    const double bare = talvora_bench::percentile(bare_ms, 0.5);
    const double bare_one_step = talvora_bench::percentile(bare_one_step_ms, 0.5);
    // The tool's own reads: the folder list and the titles of the jobs the call may see.
    const double folders = p50_ms(iterations(), [&](int) { benchmark::DoNotOptimize(must(host.list_folders())); });
    const double listing = p50_ms(iterations(), [&](int) {
      benchmark::DoNotOptimize(must(host.list_job_titles({"shared"}, tl::assistant::UnfiledJobs::made_by_assistant)));
    });
    const double listing_read = p50_ms(iterations(), [&](int) {
      benchmark::DoNotOptimize(must(tl::util::runtime::run_blocking("bench titles", [&] {
        return lib.app->state().db->with([](tl::db::Conn& c) { return tl::assistant::read_job_titles(c); });
      })));
    });
    // A changed library: each call finds the titles changed and reads them again.
    std::vector<double> after_write;
    for (int i = 0; i < iterations(); ++i) {
      must(lib.app->state().db->with(
          [](tl::db::Conn& c) { return c.execute("UPDATE jobs SET updated_at = updated_at + 1 WHERE id = 'job0'"); }));
      const auto t0 = Clock::now();
      auto out = lib.call("search", {{"query", queries[i % queries.size()]}});
      after_write.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (out.status != tl::assistant::ToolStatus::ok) throw std::runtime_error(out.text);
    }
    const double ours_after_write = talvora_bench::percentile(after_write, 0.5);
    state.counters["p50_ms"] = ours;
    state.counters["bare_p50_ms"] = bare;
    state.counters["ratio_p50"] = ours / bare;
    state.counters["folders_p50_ms"] = folders;
    state.counters["titles_p50_ms"] = listing;
    state.counters["titles_read_p50_ms"] = listing_read;
    state.counters["after_write_p50_ms"] = ours_after_write;
    state.counters["ratio_after_write_p50"] = ours_after_write / bare;
    state.counters["bare_one_step_p50_ms"] = bare_one_step;
    state.counters["ratio_one_step_p50"] = ours / bare_one_step;
  }
}

void get_transcript(benchmark::State& state) {
  Library& lib = library();
  // The number of segments one page shows: the bare side reads exactly those.
  const std::string page = lib.call("get_transcript", {{"job_id", "long"}, {"max_chars", 40000}}).text;
  std::int64_t shown = 0;
  for (std::size_t at = page.find("\n["); at != std::string::npos; at = page.find("\n[", at + 1)) ++shown;
  for (auto _ : state) {
    const double ours = p50_ms(iterations(), [&](int) {
      auto out = lib.call("get_transcript", {{"job_id", "long"}, {"max_chars", 40000}});
      if (out.status != tl::assistant::ToolStatus::ok) throw std::runtime_error(out.text);
    });
    const double bare = p50_ms(iterations(), [&](int) {
      must(lib.app->state().db->with([&](tl::db::Conn& c) -> tl::Result<std::size_t> {
        auto st = TRY(c.prepare("SELECT s.id, COALESCE(sp.display_name, s.speaker_key), s.text, s.start_seconds "
                                "FROM segments s LEFT JOIN speakers sp ON sp.job_id = s.job_id AND "
                                "sp.speaker_key = s.speaker_key WHERE s.job_id = ?1 ORDER BY s.position LIMIT ?2"));
        TRY(st.bind(1, std::string("long")));
        TRY(st.bind(2, shown));
        std::size_t bytes = 0;
        while (TRY(st.step())) bytes += TRY(st.get<std::string>(2)).size();
        return bytes;
      }));
    });
    state.counters["p50_ms"] = ours;
    state.counters["bare_p50_ms"] = bare;
    state.counters["ratio_p50"] = ours / bare;
    state.counters["segments_shown"] = static_cast<double>(shown);
  }
}

}  // namespace

BENCHMARK(search_tool)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(get_transcript)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
