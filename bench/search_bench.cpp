// The semantic index against bare references measured in the same run.
//
//   hybrid_search/N     hybrid_segment_search over a library of N segments (clustered unit vectors:
//                       200 centres plus noise, as sentence embeddings cluster by topic; queries near
//                       the centres; texts with the word frequencies of spoken English, see
//                       support/transcript_text.hpp; the queries cycle through a word, a few words
//                       and a question) against the two bare statements it is made of: a vec0
//                       nearest-neighbour query (k 100) and an FTS5 match (limit 100) of the same
//                       terms on the same connection. Counters: `p50_ms`, `p99_ms` ours; `bare_p50_ms`,
//                       `bare_p99_ms`; `ratio_p50`, `ratio_p99` = ours / bare. `cpu_p50_ms`,
//                       `bare_cpu_p50_ms` and `cpu_ratio_p50` are the same on the thread's CPU time,
//                       which a busy machine disturbs less than the wall clock.
//                       The parts: `bare_knn_p50_ms` (the vec0 query alone), `bare_fts_p50_ms` (the
//                       FTS5 query alone), `bare_bin_knn_p50_ms` (a vec0 query over the sign-bit
//                       companion for as many candidates as its pass keeps), `semantic_p50_ms` (our
//                       semantic arm: the pass over the 4-bit codes in memory and exact re-ranking).
//                       `first_search_ms`: the first search, which also reads every vector into
//                       those codes where the library is small enough; `codes_ready_ms`: from it
//                       until the codes serve (read on a thread of their own in large libraries).
//                       `recall_at_100` = the share of the vec0 query's 100 nearest that our semantic
//                       arm returns; `recall_os<F>` and `semantic_os<F>_p50_ms` for oversampling
//                       factors 1, 2, 4, 8, 16 and 32.
//                       `scoped_p50_ms` and `scoped_ratio_p50` time a search scoped to one job of 100
//                       segments (ranked exactly). The semantic arm alone over scopes:
//                       `exact_scope_1000_p50_ms`, `exact_scope_4000_p50_ms` (every distance computed)
//                       and `coarse_scope_5000_p50_ms` (coarse pass and re-ranking).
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
//                                    <folder>/<N>-<texts>/) and reused by later runs; without it every run
//                                    generates its libraries in throw-away folders
//   TALVORA_SEARCH_BENCH_TEXTS       "transcript" (the default) or "dense": every text made of 12 words
//                                    from a list of 24, so that each query word sits in about four of
//                                    ten segments and the full-text ranking meets its worst case
//   TALVORA_SEARCH_BENCH_VECTORS     "clustered" (the default) or "uniform": uniformly random unit
//                                    vectors and queries, where every vector is at nearly the same
//                                    distance from a query and the nearest 100 are hardest to find
//   TALVORA_SEARCH_BENCH_CACHE_KIB   when set, "PRAGMA cache_size = -<value>" (the page cache in KiB)
//                                    on the bench's connection before the searches, in place of the
//                                    library's own 64 MiB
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "db/tx.hpp"
#include "embeddings/model.hpp"
#include "jobs/resources.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "onnx/tokenizer/tokenizer.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/vector_index.hpp"
#include "support/bench_support.hpp"
#include "support/transcript_text.hpp"
#include "util/process.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace emb = talvora_offline_lib::embeddings;
namespace search = talvora_offline_lib::search;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::blob_of;
using talvora_bench::must;
using talvora_bench::percentile;

constexpr std::size_t kDim = 1024;
// The dense texts' words, and the words of the indexing benchmark's texts.
const char* const kWords[] = {"budget", "plan",    "meeting", "launch", "review", "customer", "design", "quarter",
                              "hiring", "release", "roadmap", "policy", "travel", "office",   "report", "numbers",
                              "team",   "product", "market",  "sales",  "growth", "delay",    "risk",   "vendor"};

bool uniform_vectors() {
  const char* env = std::getenv("TALVORA_SEARCH_BENCH_VECTORS");
  return env && std::string_view(env) == "uniform";
}

// Unit vectors near 200 random centres: each is its centre plus noise of about the same length.
// With TALVORA_SEARCH_BENCH_VECTORS=uniform, uniformly random unit vectors instead.
struct Clusters {
  std::mt19937 rng;
  std::vector<std::vector<float>> centres;
  explicit Clusters(std::uint32_t seed) : rng(seed) {
    for (int c = 0; c < 200; ++c) centres.push_back(talvora_bench::random_unit(rng, kDim));
  }
  std::vector<float> near() {
    if (uniform_vectors()) return talvora_bench::random_unit(rng, kDim);
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::normal_distribution<float> n(0.0F, 1.0F / std::sqrt(static_cast<float>(kDim)));
    std::vector<float> v = centres[pick(rng)];
    float s = 0;
    for (float& x : v) {
      x += n(rng);
      s += x * x;
    }
    for (float& x : v) x /= std::sqrt(s);
    return v;
  }
};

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

bool dense_texts() {
  const char* env = std::getenv("TALVORA_SEARCH_BENCH_TEXTS");
  return env && std::string_view(env) == "dense";
}

struct Library {
  std::optional<talvora_bench::BenchDir> scratch;
  std::shared_ptr<db::DbState> state;
  explicit Library(std::size_t n) {
    std::filesystem::path dir;
    if (const char* keep = std::getenv("TALVORA_SEARCH_BENCH_LIBRARY"); keep && *keep) {
      dir = std::filesystem::path(keep) / (std::to_string(n) + (dense_texts() ? "-dense" : "-transcript") +
                                           (uniform_vectors() ? "-uniform" : ""));
      std::filesystem::create_directories(dir);
    } else {
      scratch.emplace();
      dir = scratch->path();
    }
    state = std::make_shared<db::DbState>(must(db::open_library(dir)));
    const std::size_t have = count_segments(*state);
    if (have != n && have != 0) {
      throw std::runtime_error("library in " + dir.string() + " holds another number of segments");
    }
    if (have == 0) generate(n);
    // The searches run with the library's own page cache unless the environment names another.
    std::string cache = "PRAGMA cache_size = -65536;";
    if (const char* kib = std::getenv("TALVORA_SEARCH_BENCH_CACHE_KIB"); kib && *kib) {
      cache = "PRAGMA cache_size = -" + std::to_string(std::stoll(kib)) + ";";
    }
    must(state->with([&](db::Conn& c) { return c.exec_batch(cache); }));
  }

  // Writes n segments with their vectors as the indexer does, 50,000 to a transaction, under a
  // page cache of 1 GiB: in one transaction with a small cache, a library of a million segments
  // spills its pages into the WAL over and over and takes hours to write.
  void generate(std::size_t n) {
    must(state->with([](db::Conn& c) { return c.exec_batch("PRAGMA cache_size = -1048576;"); }));
    std::mt19937 rng(42);
    Clusters clusters(42);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    const talvora_bench::TranscriptText transcript;
    constexpr std::size_t kBatch = 50000;
    for (std::size_t from = 0; from < n; from += kBatch) {
      must(state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
        auto tx = TRY(db::Tx::begin(c));
        if (from == 0) {
          TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, "
                        "status, created_at, updated_at) VALUES ('small', 'Small', '/x', 'en', 0, 0, 'done', 0, 0)"));
          for (std::size_t j = 0; j < n / 1000 + 1; ++j) {
            TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, "
                          "status, created_at, updated_at) VALUES (?1, 'Job', '/x', 'en', 0, 0, 'done', 0, 0)",
                          "job-" + std::to_string(j)));
          }
        }
        auto seg = TRY(c.prepare("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, "
                                 "text) VALUES (?1, ?2, 0, 1, 'S1', ?3)"));
        for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
          std::string text;
          if (dense_texts()) {
            for (int w = 0; w < 12; ++w) text += std::string(kWords[word(rng)]) + " ";
          } else {
            text = transcript.segment(rng);
          }
          const std::string job = i < 100 ? std::string("small") : "job-" + std::to_string(i / 1000);
          TRY(seg.bind_all(job, static_cast<std::int64_t>(i), text));
          TRY(seg.exec());
          // As the indexer writes it: the vector and its two companions.
          TRY(search::write_segment_vector(c, c.last_insert_rowid(), blob_of(clusters.near())));
        }
        return tx.commit();
      }));
    }
  }
};

// Times `f` on the wall clock, in milliseconds.
template <typename F>
double timed_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

std::vector<search::Neighbour> semantic_arm(db::DbState& state, const db::Blob& q, std::size_t oversampling) {
  return must(state.with([&](db::Conn& c) -> talvora_offline_lib::Result<std::vector<search::Neighbour>> {
    auto got = TRY(search::approximate_neighbours(c, q, nullptr, 100, oversampling));
    if (!got) return talvora_offline_lib::err("the vector companions are incomplete");
    return std::move(*got);
  }));
}

double recall(const std::vector<search::Neighbour>& truth, const std::vector<search::Neighbour>& got) {
  std::set<std::int64_t> ids;
  for (const auto& n : truth) ids.insert(n.segment_id);
  std::size_t found = 0;
  for (const auto& n : got) found += ids.count(n.segment_id);
  return truth.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(truth.size());
}

void BM_hybrid_search(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  Library lib(n);
  Clusters queries(42);  // the library's centres
  queries.rng.seed(7);
  const std::vector<std::string> queries_text =
      dense_texts() ? std::vector<std::string>{"budget roadmap"} : talvora_bench::library_queries();
  std::size_t turn = 0;
  constexpr std::size_t kFactors[] = {1, 2, 4, 8, 16, 32};
  std::vector<double> ours, bare, scoped, ours_cpu, bare_cpu, knn, fts, bin_knn, semantic;
  std::vector<double> recall_sum(std::size(kFactors), 0.0), recall_at_100;
  std::vector<std::vector<double>> semantic_os(std::size(kFactors));
  constexpr std::size_t kScopes[] = {1000, 4000, 5000};
  std::vector<std::vector<std::int64_t>> scope_ids(std::size(kScopes));
  std::vector<std::vector<double>> scope_ms(std::size(kScopes));
  must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
    auto ids = TRY(c.prepare("SELECT id FROM segments ORDER BY id LIMIT ?1"));
    for (std::size_t s = 0; s < std::size(kScopes); ++s) {
      if (kScopes[s] * 2 > n) continue;
      TRY(ids.bind(1, static_cast<std::int64_t>(kScopes[s])));
      while (TRY(ids.step())) scope_ids[s].push_back(TRY(ids.get<std::int64_t>(0)));
      ids.reset();
    }
    return {};
  }));
  // Each side runs its searches back to back, as a user's searches follow one another: first ours
  // (the whole library, then one job) for every probe, then the bare pair for the same probes. A
  // vec0 scan reads every stored vector (400 MB at 100,000 segments); run between two of ours, it
  // would push our pages out of the caches each time.
  struct Probe {
    std::string query, match;
    std::vector<float> q;
  };
  std::vector<Probe> probes;
  // Each side first searches once with every query text, outside the timings: the first search
  // for a word reads its full-text pages from disk, which is not what this compares.
  // The first of them also reads every vector into the codes kept in memory (in large libraries on
  // a thread of their own, which the timings wait for): `first_search_ms`, `codes_ready_ms`.
  double first_search_ms = -1;
  const auto warm_from = Clock::now();
  for (const std::string& text : queries_text) {
    search::LibrarySearchRequest warm;
    warm.query = text;
    const double ms = timed_ms(
        [&] { benchmark::DoNotOptimize(must(search::search_segments_blocking(lib.state, queries.near(), warm))); });
    if (first_search_ms < 0) first_search_ms = ms;
  }
  while (!must(lib.state->with([](db::Conn& c) { return search::vector_codes_ready(c); }))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double codes_ready_ms = ms_since(warm_from);
  for (auto _ : st) {
    Probe& p = probes.emplace_back();
    p.query = queries_text[turn++ % queries_text.size()];
    p.match = search::fts_match_expression(p.query);
    p.q = queries.near();
    search::LibrarySearchRequest req;
    req.query = p.query;
    auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    auto hits = must(search::search_segments_blocking(lib.state, p.q, req));
    ours.push_back(ms_since(t0));
    ours_cpu.push_back(thread_cpu_ms() - c0);
    benchmark::DoNotOptimize(hits);

    req.job_filter = std::vector<std::string>{"small"};
    t0 = Clock::now();
    auto scoped_hits = must(search::search_segments_blocking(lib.state, p.q, req));
    scoped.push_back(ms_since(t0));
    benchmark::DoNotOptimize(scoped_hits);
  }
  std::vector<std::vector<search::Neighbour>> truths;
  bool warmed = false;
  for (const Probe& p : probes) {
    if (!warmed) {
      warmed = true;
      must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
        auto knn_st = TRY(c.prepare("SELECT rowid FROM vec_segments WHERE embedding MATCH ?1 AND k = 100"));
        TRY(knn_st.bind(1, blob_of(p.q)));
        while (TRY(knn_st.step())) {
        }
        for (std::size_t w = 0; w < std::min(probes.size(), queries_text.size()); ++w) {
          auto fts_st =
              TRY(c.prepare("SELECT rowid FROM fts_segments WHERE fts_segments MATCH ?1 ORDER BY rank LIMIT 100"));
          TRY(fts_st.bind(1, probes[w].match));
          while (TRY(fts_st.step())) {
          }
        }
        return {};
      }));
    }
    const db::Blob qb = blob_of(p.q);
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    std::vector<search::Neighbour>& truth = truths.emplace_back();
    double fts_ms = 0;
    must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      auto k0 = Clock::now();
      auto knn_st = TRY(c.prepare("SELECT rowid, distance FROM vec_segments WHERE embedding MATCH ?1 AND k = 100"));
      TRY(knn_st.bind(1, qb));
      while (TRY(knn_st.step())) truth.push_back({TRY(knn_st.get<std::int64_t>(0)), TRY(knn_st.get<double>(1))});
      knn.push_back(ms_since(k0));
      auto f0 = Clock::now();
      auto fts_st = TRY(c.prepare("SELECT rowid FROM fts_segments WHERE fts_segments MATCH ?1 ORDER BY rank LIMIT 100"));
      TRY(fts_st.bind(1, p.match));
      while (TRY(fts_st.step())) benchmark::DoNotOptimize(TRY(fts_st.get<std::int64_t>(0)));
      fts_ms = ms_since(f0);
      return {};
    }));
    bare.push_back(ms_since(t0));
    bare_cpu.push_back(thread_cpu_ms() - c0);
    fts.push_back(fts_ms);
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const db::Blob qb = blob_of(probes[i].q);
    const std::vector<search::Neighbour>& truth = truths[i];
    // The parts, and the recall of each oversampling factor against the vec0 query's 100.
    bin_knn.push_back(timed_ms([&] {
      must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
        auto b = TRY(c.prepare(
            "SELECT rowid, distance FROM vec_segments_bin WHERE embedding MATCH vec_quantize_binary(?1) AND k = ?2"));
        TRY(b.bind_all(qb, static_cast<std::int64_t>(100 * search::kOversampling * search::kSignBitFactor)));
        while (TRY(b.step())) benchmark::DoNotOptimize(TRY(b.get<std::int64_t>(0)));
        return {};
      }));
    }));
    // The semantic arm over scopes of 1,000 and 4,000 segments ranked exactly, and of 5,000 by the
    // coarse pass (its cost does not depend on the scope's size): where the exact limit belongs.
    for (std::size_t s = 0; s < std::size(kScopes); ++s) {
      if (scope_ids[s].empty()) continue;
      scope_ms[s].push_back(timed_ms([&] {
        must(lib.state->with([&](db::Conn& c) -> talvora_offline_lib::Status {
          if (kScopes[s] <= 4000) {
            benchmark::DoNotOptimize(TRY(search::exact_neighbours(c, qb, scope_ids[s], 100)));
          } else {
            benchmark::DoNotOptimize(TRY(search::approximate_neighbours(c, qb, &scope_ids[s], 100)));
          }
          return {};
        }));
      }));
    }
    std::vector<search::Neighbour> ours_nearest;
    semantic.push_back(timed_ms([&] { ours_nearest = semantic_arm(*lib.state, qb, search::kOversampling); }));
    recall_at_100.push_back(recall(truth, ours_nearest));
    for (std::size_t f = 0; f < std::size(kFactors); ++f) {
      std::vector<search::Neighbour> got;
      semantic_os[f].push_back(timed_ms([&] { got = semantic_arm(*lib.state, qb, kFactors[f]); }));
      recall_sum[f] += recall(truth, got);
    }
  }
  st.counters["first_search_ms"] = first_search_ms;
  st.counters["codes_ready_ms"] = codes_ready_ms;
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
  st.counters["bare_knn_p50_ms"] = percentile(knn, 0.5);
  st.counters["bare_fts_p50_ms"] = percentile(fts, 0.5);
  st.counters["bare_bin_knn_p50_ms"] = percentile(bin_knn, 0.5);
  st.counters["semantic_p50_ms"] = percentile(semantic, 0.5);
  for (std::size_t s = 0; s < std::size(kScopes); ++s) {
    if (scope_ms[s].empty()) continue;
    st.counters[(kScopes[s] <= 4000 ? "exact_scope_" : "coarse_scope_") + std::to_string(kScopes[s]) + "_p50_ms"] =
        percentile(scope_ms[s], 0.5);
  }
  double mean_recall = 0;
  for (double r : recall_at_100) mean_recall += r;
  st.counters["recall_at_100"] = mean_recall / static_cast<double>(std::max<std::size_t>(recall_at_100.size(), 1));
  st.counters["recall_at_100_min"] = percentile(recall_at_100, 0.0);
  for (std::size_t f = 0; f < std::size(kFactors); ++f) {
    const std::string tag = "os" + std::to_string(kFactors[f]);
    st.counters["recall_" + tag] = recall_sum[f] / static_cast<double>(std::max<std::size_t>(ours.size(), 1));
    st.counters["semantic_" + tag + "_p50_ms"] = percentile(semantic_os[f], 0.5);
  }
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
  auto tok = must(talvora_offline_lib::onnx::tokenizer::Tokenizer::from_file(m.tokenizer));
  Ort::SessionOptions options = must(talvora_offline_lib::onnx::layout_session_options(
      "session builder",
      static_cast<int>(talvora_offline_lib::jobs::preferred_core_count(
          talvora_offline_lib::jobs::default_resource_probe().hardware()))));
  Ort::Session session(talvora_offline_lib::onnx::ort_env(), m.onnx.c_str(), options);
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
    ctx.gate = std::make_shared<talvora_offline_lib::compute::ComputeGate>();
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
