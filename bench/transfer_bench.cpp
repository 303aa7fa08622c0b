// Bundle export and import of one project with large media, each against what a user would run
// instead on the same file in the same run.
//
//   export_bundle/1024   export_bundles of one project with 1 GiB of media (read, hashed, stored,
//                        flushed, moved into place) against `cp` of the media plus `sha256sum` of
//                        the copy. Counter `ratio` = ours / reference (target at most 1.3).
//   import_bundle/1024   import_bundle of that bundle into an empty library (media restored,
//                        hashed, flushed, rows written) against `unzip` of the bundle plus
//                        `sha256sum` of the unpacked media. Same counters.
//
// The argument is the media size in MiB. Log lines go to standard error; run with 2>/dev/null.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "jobs/job_context.hpp"
#include "support/bench_support.hpp"
#include "transfer/commands.hpp"
#include "transfer/import.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = talvora_offline_lib::db;
namespace transfer = talvora_offline_lib::transfer;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

// Reads the steady clock, so a change of the system time during a run cannot distort a
// measurement.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Throws when the program exits with a failure, because a `cp` or `unzip` that stopped early would
// otherwise count as a very fast reference.
void run_tool(const std::string& program, std::vector<std::string> args) {
  auto out = must(util::run({.program = program, .args = std::move(args), .stdout_mode = util::Stdio::null}));
  if (!out.status.success()) throw std::runtime_error(program + " failed");
}

// Writes `mib` blocks of 1 MiB each, so the argument 1024 gives a file of 1 GiB. Byte i of a block
// is bits 24 to 31 of the product: i = 0 gives 0x00, i = 1 gives 0x9E, i = 2 gives 0x3C.
fs::path make_media(const fs::path& dir, std::size_t mib) {
  const fs::path p = dir / "media.m4a";
  std::ofstream f(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
  for (std::size_t i = 0; i < mib; ++i) {
    // Only the first byte changes from block to block, and it wraps after 256, so block 256 equals
    // block 0.
    block[0] = static_cast<char>(i);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The stream closes on return and flushes its buffer, so the callers' `file_size` sees the full
  // length.
  return p;
}

// The job row only points at the media through `original_path`; the file itself stays outside the
// library directory. The id `job` is repeated in the export entries and in the path that the
// import benchmark hashes, so all of them must change together.
std::shared_ptr<db::DbState> library_with_job(const fs::path& dir, const fs::path& media) {
  fs::create_directories(dir);
  auto library = std::make_shared<db::DbState>(must(db::open_library(dir)));
  must(library->with([&](db::Conn& c) -> talvora_offline_lib::Status {
    TRY(c.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, "
                  "status, created_at, updated_at) VALUES ('job', 'Talk', ?1, 'en', 0, 0, 'm', 'done', 1, 1)",
                  media.string()));
    TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                  "('job', 0, 0, 1, 'S1', 'hello')"));
    return {};
  }));
  return library;
}

// Media, library and task are built once, outside the timed spans, and each round exports to the
// same destination.
void BM_export_bundle(benchmark::State& state) {
  BenchDir dir;
  const fs::path media = make_media(dir.path(), static_cast<std::size_t>(state.range(0)));
  auto library = library_with_job(dir.path() / "lib", media);
  transfer::ExportTask task{.db = library, .cancel = std::make_shared<std::atomic<bool>>(false),
                            .destination = dir.path() / "out.talvora", .media_total = fs::file_size(media)};
  task.entries.push_back({"job", "Talk", media});
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    must(transfer::export_bundles(task));
    const double a = seconds_since(t0);
    auto t1 = Clock::now();
    run_tool("cp", {media.string(), (dir.path() / "copy.m4a").string()});
    run_tool("sha256sum", {(dir.path() / "copy.m4a").string()});
    reference += seconds_since(t1);
    ours += a;
    // Only the export becomes the reported time; the reference shows up in the counters alone.
    state.SetIterationTime(a);
    // Removed after both spans are closed, so the next `cp` creates its file anew instead of
    // overwriting one.
    fs::remove(dir.path() / "copy.m4a");
  }
  // A ratio of sums, not a mean of per-round ratios: 6 s of exports against 5 s of reference gives
  // 1.2.
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["reference_ms"] = reference * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_export_bundle)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bundle is exported once, untimed, and each round imports that same file.
void BM_import_bundle(benchmark::State& state) {
  BenchDir dir;
  const fs::path media = make_media(dir.path(), static_cast<std::size_t>(state.range(0)));
  auto library = library_with_job(dir.path() / "lib", media);
  transfer::ExportTask task{.db = library, .cancel = std::make_shared<std::atomic<bool>>(false),
                            .destination = dir.path() / "out.talvora", .media_total = fs::file_size(media)};
  task.entries.push_back({"job", "Talk", media});
  must(transfer::export_bundles(task));
  double ours = 0, reference = 0;
  int round = 0;
  for (auto _ : state) {
    // The counter gives `target0`, `target1` and so on, so no round finds the project already
    // imported.
    const fs::path target = dir.path() / ("target" + std::to_string(round++));
    talvora_offline_lib::jobs::JobContext ctx;
    fs::create_directories(target);
    ctx.db = std::make_shared<db::DbState>(must(db::open_library(target)));
    ctx.data_dir = target;
    // The clock starts after the library is opened, which keeps database creation out of the
    // import time.
    auto t0 = Clock::now();
    auto results = must(transfer::import_bundle(ctx, std::make_shared<std::atomic<bool>>(false),
                                                {.path = (dir.path() / "out.talvora").string()}));
    const double a = seconds_since(t0);
    // An import that left out the media would look fast, so it ends the run instead of entering
    // the ratio.
    if (results.size() != 1 || !results[0].media_restored) throw std::runtime_error("import failed");
    auto t1 = Clock::now();
    // `-o` overwrites without asking, so `unzip` cannot stop at a prompt.
    run_tool("unzip", {"-q", "-o", (dir.path() / "out.talvora").string(), "-d", (dir.path() / "unzipped").string()});
    // This path follows the layout inside the bundle; if that changes, `sha256sum` fails and
    // `run_tool` throws.
    run_tool("sha256sum", {(dir.path() / "unzipped" / "projects" / "job" / "media" / "media.m4a").string()});
    reference += seconds_since(t1);
    ours += a;
    state.SetIterationTime(a);
    // Both trees hold a full copy of the media, so they go after every round, outside the timed
    // spans.
    fs::remove_all(dir.path() / "unzipped");
    fs::remove_all(target);
  }
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["reference_ms"] = reference * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_import_bundle)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
