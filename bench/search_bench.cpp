// The semantic index against bare references measured in the same run.
//
//   hybrid_search/N     hybrid_segment_search over a library of N segments (random unit vectors,
//                       texts from a small vocabulary) against the two bare statements it is made of:
//                       a vec0 nearest-neighbour query (k 100) and an FTS5 match (limit 100) on the
//                       same connection. Counters: `p50_ms`, `p99_ms` ours; `bare_p50_ms`,
//                       `bare_p99_ms`; `ratio_p50`, `ratio_p99` = ours / bare. A second pair,
//                       `scoped_p50_ms` and `scoped_ratio_p50`, times a search scoped to one job of
//                       100 segments (ranked inside the vector scan). `cpu_p50_ms`,
//                       `bare_cpu_p50_ms` and `cpu_ratio_p50` are the same on the thread's CPU
//                       time, which a busy machine disturbs less than the wall clock.
//   index_throughput    index_job_embeddings over 256 segments with the generated random-weight
//                       embedding model (tools/gen_bge_m3.py) against a bare ONNX Runtime loop over
//                       the same batches (tokenised beforehand). Counters: `segments_per_s` ours,
//                       `bare_segments_per_s`, `ratio` = ours / bare time.
//
// Environment:
//   TALVORA_SEARCH_BENCH_SEGMENTS    library sizes, comma-separated (default "10000,100000"), e.g.
//                                    "1000000" for the large run
//   TALVORA_SEARCH_BENCH_ITERATIONS  searches per size (default 100)
//   TALVORA_SEARCH_BENCH_LIBRARY     a folder in which each generated library is kept (as
//                                    <folder>/<N>/) and reused by later runs; without it every run
//                                    generates its libraries in throw-away folders
//   TALVORA_SEARCH_BENCH_MMAP        when set, "PRAGMA mmap_size = <value>" on the bench's
//                                    connection before the searches (both sides share it), to see
//                                    what memory-mapped reads do to the vector scan
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "db/tx.hpp"
#include "jobs/resources.hpp"
#include "pipeline/compute.hpp"
#include "pipeline/embeddings/model.hpp"
#include "pipeline/onnx_env.hpp"
#include "pipeline/onnx_session.hpp"
#include "pipeline/tokenizer/tokenizer.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace emb = talvora_offline_lib::pipeline::embeddings;
namespace search = talvora_offline_lib::search;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

constexpr std::size_t kDim = 1024;
const char* const kWords[] = {"budget", "plan",    "meeting", "launch", "review", "customer", "design", "quarter",
                              "hiring", "release", "roadmap", "policy", "travel", "office",   "report", "numbers",
                              "team",   "product", "market",  "sales",  "growth", "delay",    "risk",   "vendor"};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0F, 1.0F);
  std::vector<float> v(kDim);
  float s = 0;
  for (float& x : v) {
    x = n(rng);
    s += x * x;
  }
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

db::Blob blob_of(const std::vector<float>& v) {
  db::Blob b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the calling thread in milliseconds: unlike the wall clock, it does not grow when
// other programs share the machine.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::size_t count_segments(db::DbState& state) {
  return static_cast<std::size_t>(must(state.with([](db::Conn& c) -> talvora_offline_lib::Result<std::int64_t> {
    auto st = TRY(c.prepare("SELECT count(*) FROM segments"));
    TRY(st.step());
    return st.get<std::int64_t>(0);
  })));
}

struct Library {
  std::optional<talvora_bench::BenchDir> scratch;
  std::shared_ptr<db::DbState> state;
  explicit Library(std::size_t n) {
    std::filesystem::path dir;
    if (const char* keep = std::getenv("TALVORA_SEARCH_BENCH_LIBRARY"); keep && *keep) {
      dir = std::filesystem::path(keep) / std::to_string(n);
      std::filesystem::create_directories(dir);
    } else {
      scratch.emplace();
      dir = scratch->path();
    }
    state = std::make_shared<db::DbState>(must(db::open_library(dir)));
    if (const char* mmap = std::getenv("TALVORA_SEARCH_BENCH_MMAP"); mmap && *mmap) {
      const std::int64_t bytes = std::stoll(mmap);
      must(state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
        return c.exec_batch("PRAGMA mmap_size = " + std::to_string(bytes) + ";");
      }));
    }
    const std::size_t have = count_segments(*state);
    if (have == n) return;
    if (have != 0) throw std::runtime_error("library in " + dir.string() + " holds another number of segments");
    std::mt19937 rng(42);
    must(state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      auto tx = TRY(db::Tx::begin(c));
      TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, "
                    "created_at, updated_at) VALUES ('small', 'Small', '/x', 'en', 0, 0, 'done', 0, 0)"));
      for (std::size_t j = 0; j < n / 1000 + 1; ++j) {
        TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, "
                      "created_at, updated_at) VALUES (?1, 'Job', '/x', 'en', 0, 0, 'done', 0, 0)",
                      "job-" + std::to_string(j)));
      }
      auto seg = TRY(c.prepare("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) "
                               "VALUES (?1, ?2, 0, 1, 'S1', ?3)"));
      auto vec = TRY(c.prepare("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)"));
      std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
      for (std::size_t i = 0; i < n; ++i) {
        std::string text;
        for (int w = 0; w < 12; ++w) text += std::string(kWords[word(rng)]) + " ";
        const std::string job = i < 100 ? std::string("small") : "job-" + std::to_string(i / 1000);
        TRY(seg.bind_all(job, static_cast<std::int64_t>(i), text));
        TRY(seg.exec());
        TRY(vec.bind_all(c.last_insert_rowid(), blob_of(random_unit(rng))));
        TRY(vec.exec());
      }
      return tx.commit();
    }));
  }
};

void BM_hybrid_search(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  Library lib(n);
  std::mt19937 rng(7);
  const std::string query = "budget roadmap";
  std::vector<double> ours, bare, scoped, ours_cpu, bare_cpu;
  for (auto _ : st) {
    const std::vector<float> q = random_unit(rng);
    const db::Blob qb = blob_of(q);
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      auto knn = TRY(c.prepare("SELECT rowid, distance FROM vec_segments WHERE embedding MATCH ?1 AND k = 100"));
      TRY(knn.bind(1, qb));
      while (TRY(knn.step())) benchmark::DoNotOptimize(TRY(knn.get<std::int64_t>(0)));
      auto fts = TRY(c.prepare("SELECT rowid FROM fts_segments WHERE fts_segments MATCH ?1 ORDER BY rank LIMIT 100"));
      TRY(fts.bind(1, "\"budget\"* AND \"roadmap\"*"));
      while (TRY(fts.step())) benchmark::DoNotOptimize(TRY(fts.get<std::int64_t>(0)));
      return {};
    }));
    bare.push_back(ms_since(t0));
    bare_cpu.push_back(thread_cpu_ms() - c0);

    search::LibrarySearchRequest req;
    req.query = query;
    t0 = Clock::now();
    c0 = thread_cpu_ms();
    auto hits = must(search::search_segments_blocking(lib.state, q, req));
    ours.push_back(ms_since(t0));
    ours_cpu.push_back(thread_cpu_ms() - c0);
    benchmark::DoNotOptimize(hits);

    req.job_filter = std::vector<std::string>{"small"};
    t0 = Clock::now();
    auto scoped_hits = must(search::search_segments_blocking(lib.state, q, req));
    scoped.push_back(ms_since(t0));
    benchmark::DoNotOptimize(scoped_hits);
  }
  st.counters["p50_ms"] = percentile(ours, 0.5);
  st.counters["p99_ms"] = percentile(ours, 0.99);
  st.counters["bare_p50_ms"] = percentile(bare, 0.5);
  st.counters["bare_p99_ms"] = percentile(bare, 0.99);
  st.counters["ratio_p50"] = percentile(ours, 0.5) / percentile(bare, 0.5);
  st.counters["ratio_p99"] = percentile(ours, 0.99) / percentile(bare, 0.99);
  st.counters["cpu_p50_ms"] = percentile(ours_cpu, 0.5);
  st.counters["bare_cpu_p50_ms"] = percentile(bare_cpu, 0.5);
  st.counters["cpu_ratio_p50"] = percentile(ours_cpu, 0.5) / percentile(bare_cpu, 0.5);
  st.counters["scoped_p50_ms"] = percentile(scoped, 0.5);
  st.counters["scoped_ratio_p50"] = percentile(scoped, 0.5) / percentile(bare, 0.5);
}

struct Model {
  talvora_bench::BenchDir dir;
  std::filesystem::path onnx, tokenizer;
  Model() {
    auto out = util::run({.program = "/usr/bin/python3",
                          .args = {std::string(TALVORA_TOOLS_DIR) + "/gen_bge_m3.py", dir.path().string()}},
                         {.capture_stderr = true});
    if (!out || !out->status.success())
      throw std::runtime_error("gen_bge_m3.py failed: " + (out ? out->stderr_data : out.error()));
    onnx = dir.path() / "bge-m3-int8.onnx";
    tokenizer = dir.path() / "bge-m3-tokenizer.json";
  }
};

// A bare loop: the same batches, tokenised and padded beforehand, through a session built with the
// same options; nothing else.
double bare_index_seconds(const Model& m, const std::vector<std::string>& texts) {
  auto tok = must(talvora_offline_lib::pipeline::tokenizer::Tokenizer::from_file(m.tokenizer));
  Ort::SessionOptions options = must(talvora_offline_lib::pipeline::layout_session_options(
      "session builder",
      static_cast<int>(talvora_offline_lib::jobs::preferred_core_count(
          talvora_offline_lib::jobs::default_resource_probe().hardware()))));
  Ort::Session session(talvora_offline_lib::pipeline::ort_env(), m.onnx.c_str(), options);
  struct Batch {
    std::vector<std::int64_t> ids, mask, types;
    std::array<std::int64_t, 2> shape;
  };
  std::vector<Batch> batches;
  for (std::size_t at = 0; at < texts.size(); at += 32) {
    const std::size_t n = std::min<std::size_t>(32, texts.size() - at);
    std::vector<std::vector<std::uint32_t>> enc;
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
      enc.push_back(must(tok.encode_truncated(texts[at + i], 512)));
      len = std::max(len, enc.back().size());
    }
    Batch b;
    b.shape = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
    b.ids.assign(n * len, 1);
    b.mask.assign(n * len, 0);
    b.types.assign(n * len, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t t = 0; t < enc[i].size(); ++t) {
        b.ids[i * len + t] = enc[i][t];
        b.mask[i * len + t] = 1;
      }
    }
    batches.push_back(std::move(b));
  }
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* in_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* out_name = "last_hidden_state";
  const auto t0 = Clock::now();
  for (Batch& b : batches) {
    std::vector<Ort::Value> in;
    in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, b.ids.data(), b.ids.size(), b.shape.data(), 2));
    in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, b.mask.data(), b.mask.size(), b.shape.data(), 2));
    in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, b.types.data(), b.types.size(), b.shape.data(), 2));
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in.data(), 3, &out_name, 1);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_index_throughput(benchmark::State& st) {
  static const Model model;
  constexpr std::size_t kSegments = 256;
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1), count(5, 40);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::string t;
    for (std::size_t w = count(rng); w > 0; --w) t += std::string(kWords[word(rng)]) + " ";
    texts.push_back(t);
  }
  double ours_s = 0, bare_s = 0;
  std::size_t passes = 0;
  for (auto _ : st) {
    talvora_bench::BenchDir dir;
    search::IndexContext ctx;
    ctx.db = std::make_shared<db::DbState>(must(db::open_library(dir.path())));
    ctx.embed = std::make_shared<emb::EmbedState>();
    ctx.embed->store(must(emb::open_embedding_model(model.onnx, model.tokenizer)));
    ctx.gate = std::make_shared<talvora_offline_lib::pipeline::ComputeGate>();
    must(ctx.db->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, "
                    "created_at, updated_at) VALUES ('j', 'J', '/x', 'en', 0, 0, 'done', 0, 0)"));
      for (std::size_t i = 0; i < texts.size(); ++i) {
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "('j', ?1, 0, 1, 'S1', ?2)",
                      static_cast<std::int64_t>(i), texts[i]));
      }
      return {};
    }));
    // The two sides take turns in going first, so a change of the machine's load during the run
    // does not always fall on the same side.
    const bool bare_first = passes % 2 == 1;
    if (bare_first) bare_s += bare_index_seconds(model, texts);
    const auto t0 = Clock::now();
    auto stats = must(search::index_job_embeddings(ctx, "j"));
    ours_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (stats.segments_indexed != kSegments) throw std::runtime_error("not every segment was indexed");
    if (!bare_first) bare_s += bare_index_seconds(model, texts);
    ++passes;
  }
  st.counters["segments_per_s"] = static_cast<double>(kSegments * passes) / ours_s;
  st.counters["bare_segments_per_s"] = static_cast<double>(kSegments * passes) / bare_s;
  st.counters["ratio"] = ours_s / bare_s;
}
BENCHMARK(BM_index_throughput)->Iterations(4)->Unit(benchmark::kSecond);

std::vector<std::int64_t> bench_sizes() {
  std::vector<std::int64_t> out;
  const char* env = std::getenv("TALVORA_SEARCH_BENCH_SEGMENTS");
  std::string list = env && *env ? env : "10000,100000";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(std::stoll(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

std::int64_t bench_iterations() {
  const char* env = std::getenv("TALVORA_SEARCH_BENCH_ITERATIONS");
  return env && *env ? std::stoll(env) : 100;
}

}  // namespace

int main(int argc, char** argv) {
  auto* b = benchmark::RegisterBenchmark("BM_hybrid_search", BM_hybrid_search);
  for (const std::int64_t n : bench_sizes()) b->Arg(n);
  b->Iterations(bench_iterations())->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
