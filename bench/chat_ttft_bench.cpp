// Time to the first streamed token of a library chat turn against the local provider's own time to
// the first token on the same messages, measured in the same run.
//
//   chat_ttft/100000   one chat_with_library_streaming turn over a library of 100,000 segments
//                      (random unit vectors, but one segment in 500 near the question's embedding;
//                      texts with the word frequencies of spoken English, see
//                      support/transcript_text.hpp; written once per run) and the
//                      built-in help pages (synced and embedded as at start-up),
//                      with the generated random-weight embedding model (tools/gen_bge_m3.py) for
//                      the question and the generated random-weight GGUF (tools/gen_tiny_llama_gguf.py)
//                      answering: from the command's call to the first delta event. The reference
//                      streams the very messages that turn sent (recorded on their way to the model)
//                      straight from the provider, to its first delta.
//                      Counters: `p50_ms` ours, `bare_p50_ms`, `added_p50_ms` = ours − bare (retrieval
//                      and prompt building: the target is under 50 ms), `ratio_p50` = ours / bare;
//                      and, to show where the added time goes, `encode_p50_ms` (the question through
//                      the embedding model), `search_p50_ms` (the hybrid search of 20 passages) and
//                      `docs_p50_ms` (the help-page search, restricted to the help pages' jobs).
//
// Both sides cap the answer at 4 tokens (the time to the first token does not depend on it), so
// each turn's stream has ended before the next turn starts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "embeddings/model.hpp"
#include "llm/dispatch.hpp"
#include "llm/providers/factories.hpp"
#include "search/app_docs.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/vector_index.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/transcript_text.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace llm = talvora_offline_lib::llm;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::blob_of;
using talvora_bench::must;
using talvora_bench::percentile;

constexpr std::size_t kDim = 1024;
constexpr std::uint64_t kAnswerTokens = 4;

void generate(const std::string& script, std::vector<std::string> args, const std::string& pythonpath = {}) {
  args.insert(args.begin(), std::string(TALVORA_TOOLS_DIR) + "/" + script);
  util::ProcessCommand spec{.program = "/usr/bin/python3", .args = std::move(args)};
  if (!pythonpath.empty()) spec.env = {{"PYTHONPATH", pythonpath}};
  auto out = util::run(spec, {.capture_stderr = true});
  if (!out || !out->status.success()) {
    throw std::runtime_error(script + " failed: " + (out ? out->stderr_data : out.error()));
  }
}

// Notes when each chat stream's first delta arrives and when it ends, and wakes the bench's thread,
// which waits without polling: a polling thread takes a core from the model's threads.
struct StreamSink final : talvora_offline_lib::app::EventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> first_delta;
  std::set<std::string> ended;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const auto now = Clock::now();
    if (!name.starts_with("llm:chat:") || !payload.is_object()) return;
    const std::string kind = payload.value("kind", "");
    std::lock_guard lock(mutex);
    if (kind == "delta") first_delta.try_emplace(std::string(name), now);
    if (kind == "done" || kind == "error") ended.emplace(name);
    changed.notify_all();
  }
};

// Forwards to the local provider; remembers the messages of the last stream and caps its length.
class RecordingProvider final : public llm::LlmProvider {
 public:
  explicit RecordingProvider(llm::ProviderHandle inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  llm::ProviderCapabilities capabilities() const override { return inner_->capabilities(); }
  std::uint32_t context_window() override { return inner_->context_window(); }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const util::runtime::CancellationToken& cancel) override {
    options.max_tokens = std::min(options.max_tokens, kAnswerTokens);
    return inner_->complete(std::move(messages), std::move(options), cancel);
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                              llm::TokenSender sender, const util::runtime::CancellationToken& cancel) override {
    options.max_tokens = std::min(options.max_tokens, kAnswerTokens);
    {
      std::lock_guard lock(mutex_);
      last_ = {messages, options};
    }
    return inner_->stream(std::move(messages), std::move(options), std::move(sender), cancel);
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return inner_->test_connection(); }

  std::pair<std::vector<llm::LlmMessage>, llm::GenerationOptions> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  const llm::ProviderHandle& inner() const { return inner_; }

 private:
  llm::ProviderHandle inner_;
  mutable std::mutex mutex_;
  std::pair<std::vector<llm::LlmMessage>, llm::GenerationOptions> last_;
};

struct Fixture {
  talvora_bench::BenchDir dir;
  std::optional<talvora_offline_lib::startup::HeadlessApp> app;
  std::shared_ptr<RecordingProvider> provider;
  std::shared_ptr<StreamSink> sink = std::make_shared<StreamSink>();

  explicit Fixture(std::size_t segments) {
    const auto models = dir.path() / "models";
    std::filesystem::create_directories(models);
    generate("gen_bge_m3.py", {models.string()});
    const auto gguf = dir.path() / "chat.gguf";
    generate("gen_tiny_llama_gguf.py", {gguf.string()}, std::string(TALVORA_DEPS_DIR) + "/gguf-py");
    setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
    app.emplace(must(talvora_offline_lib::startup::headless_start(
        {.data_dir = dir.path() / "data", .start_background_tasks = false})));
    provider = std::make_shared<RecordingProvider>(
        llm::make_local_llama_provider(gguf, talvora_offline_lib::settings::ChatTemplate::qwen3));
    app->state().llm_dispatch->replace(provider);
    app->state().events = sink;
    fill(segments);
    // The help pages, as a start-up with the embedding model present leaves them.
    must(talvora_offline_lib::search::sync_app_docs(talvora_offline_lib::search::index_context(app->state()),
                                                    talvora_offline_lib::search::app_docs()));
  }

  void fill(std::size_t n) {
    std::mt19937 rng(42);
    // A few hundred segments are about the question: their vectors lie near its embedding, as the
    // passages a library chat is asked about do, so the answer is built from library sources as
    // well as help pages. The rest are random directions.
    const auto models = dir.path() / "models";
    const auto embedder =
        must(talvora_offline_lib::embeddings::open_embedding_model(models / "bge-m3-int8.onnx",
                                                                             models / "bge-m3-tokenizer.json"));
    const std::vector<float> topic = must(talvora_offline_lib::embeddings::encode_embedding_batch(
        *embedder, {talvora_bench::library_queries().back()}));
    std::uniform_real_distribution<float> closeness(0.05F, 0.3F);
    auto near_topic = [&] {
      std::vector<float> v = talvora_bench::random_unit(rng, kDim);
      const float mix = closeness(rng);
      float norm = 0;
      for (std::size_t d = 0; d < kDim; ++d) norm += (v[d] = topic[d] + mix * v[d]) * v[d];
      for (float& x : v) x /= std::sqrt(norm);
      return v;
    };
    must(app->state().db->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      auto tx = TRY(db::Tx::begin(c));
      for (std::size_t j = 0; j < n / 1000 + 1; ++j) {
        TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, "
                      "created_at, updated_at) VALUES (?1, ?2, '/x', 'en', 0, 0, 'done', 0, 0)",
                      "job-" + std::to_string(j), "Meeting " + std::to_string(j)));
        TRY(c.execute("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES (?1, 'S1', ?2)",
                      "job-" + std::to_string(j), "Speaker " + std::to_string(j % 40)));
      }
      const talvora_bench::TranscriptText transcript;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string text = transcript.segment(rng);
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "(?1, ?2, ?3, ?3 + 5, 'S1', ?4)",
                      "job-" + std::to_string(i / 1000), static_cast<std::int64_t>(i % 1000),
                      static_cast<double>(i % 1000) * 5.0, text));
        // As the indexer writes it: the vector and its two companions.
        const std::vector<float> v = i % 500 == 7 ? near_topic() : talvora_bench::random_unit(rng, kDim);
        TRY(talvora_offline_lib::search::write_segment_vector(c, c.last_insert_rowid(), blob_of(v)));
      }
      return tx.commit();
    }));
  }

  // An existing library thread, so the turn starts no title task beside its answer.
  void thread(const std::string& id) {
    must(app->state().db->with([&](db::Conn& c) -> talvora_offline_lib::Status {
      TRY(c.execute("INSERT INTO chat_threads(id, job_id, context_mode, scope_json, title, created_at, updated_at) "
                    "VALUES (?1, NULL, 'library', '{}', 'bench', 0, 0)",
                    id));
      return {};
    }));
  }

  // Waits for the stream's events; gives the time of the first delta and returns once it ended.
  Clock::time_point first_delta(const std::string& stream) {
    const std::string name = "llm:chat:" + stream;
    std::unique_lock lock(sink->mutex);
    const bool ended = sink->changed.wait_for(lock, std::chrono::seconds(120), [&] {
      return sink->ended.contains(name);
    });
    if (!ended) throw std::runtime_error("stream did not end");
    const auto first = sink->first_delta.find(name);
    if (first == sink->first_delta.end()) throw std::runtime_error("stream ended without a delta");
    return first->second;
  }
};

// The provider alone: the same messages and options, to the first delta; drains the rest.
double bare_ttft_ms(const RecordingProvider& p) {
  auto [messages, options] = p.last();
  auto [sender, receiver] = llm::token_stream();
  const auto t0 = Clock::now();
  std::thread producer([&, sender = std::move(sender)]() mutable {
    (void)p.inner()->stream(messages, options, std::move(sender), util::runtime::CancellationToken::never());
  });
  std::optional<double> first;
  while (auto e = receiver.recv()) {
    if (!first && e->kind == llm::ChatStreamEvent::Kind::Delta) {
      first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  }
  producer.join();
  if (!first) throw std::runtime_error("bare stream gave no delta");
  return *first;
}

void chat_ttft(benchmark::State& state) {
  Fixture fx(static_cast<std::size_t>(state.range(0)));
  const std::string question = talvora_bench::library_queries().back();  // a question, as people ask in chat
  std::vector<double> ours, bare, encode, search, docs;
  int turn = 0;
  // One turn first: loads the embedding model and the language model outside the timings.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(turn++);
    fx.thread(id);
    const nlohmann::json request = {
        {"request", {{"thread_id", id}, {"query", question}, {"stream_id", id}, {"context_mode", "library"}}}};
    // Every question is the same, so the provider's last messages are this turn's as well. The bare
    // stream goes first in every other turn, so that neither side always follows the other.
    const bool bare_first = turn > 2 && turn % 2 == 1;
    if (bare_first) bare.push_back(bare_ttft_ms(*fx.provider));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const auto r = fx.app->call("chat_with_library_streaming", request.dump());
    if (!r) throw std::runtime_error("chat_with_library_streaming: " + r.error().dump());
    const auto first = fx.first_delta(id);
    state.PauseTiming();
    if (turn > 1) {
      ours.push_back(std::chrono::duration<double, std::milli>(first - t0).count());
      if (!bare_first) bare.push_back(bare_ttft_ms(*fx.provider));
      auto t1 = Clock::now();
      const auto vector = must(talvora_offline_lib::embeddings::encode_with_state(
          *fx.app->state().embed, {question}, "embedding session not loaded"));
      encode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      talvora_offline_lib::search::LibrarySearchRequest search_request;
      search_request.query = question;
      search_request.k = 20;
      t1 = Clock::now();
      benchmark::DoNotOptimize(
          must(talvora_offline_lib::search::search_segments_blocking(fx.app->state().db, vector, search_request)));
      search.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      t1 = Clock::now();
      benchmark::DoNotOptimize(must(talvora_offline_lib::search::search_app_docs(
          *fx.app->state().db, talvora_offline_lib::search::app_docs(), vector, question,
          talvora_offline_lib::util::runtime::CancellationToken::never())));
      docs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    state.ResumeTiming();
  }
  const double o = percentile(ours, 0.5), b = percentile(bare, 0.5);
  state.counters["p50_ms"] = o;
  state.counters["bare_p50_ms"] = b;
  state.counters["added_p50_ms"] = o - b;
  state.counters["ratio_p50"] = b > 0 ? o / b : 0;
  state.counters["encode_p50_ms"] = percentile(encode, 0.5);
  state.counters["search_p50_ms"] = percentile(search, 0.5);
  state.counters["docs_p50_ms"] = percentile(docs, 0.5);
  // How many passages the measured turns sent (the same question every time).
  fx.thread("bench-last");
  const nlohmann::json last = {{"request",
                                {{"thread_id", "bench-last"}, {"query", question}, {"stream_id", "bench-last"},
                                 {"context_mode", "library"}}}};
  const auto r = fx.app->call("chat_with_library_streaming", last.dump());
  if (!r) throw std::runtime_error("chat_with_library_streaming: " + r.error().dump());
  state.counters["sources"] = static_cast<double>((*r)["sources"].size());
  fx.first_delta("bench-last");
}
BENCHMARK(chat_ttft)->Arg(100000)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
