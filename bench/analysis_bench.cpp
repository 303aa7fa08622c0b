// The analysis pipeline's own cost around the language model, on a 5,000-segment transcript, against
// the provider's own time for the same request in the same run.
//
//   analyze_overhead   `analyze_transcript` through the command table with a provider that answers at
//                      once with a realistic reply (twenty corrections, four speaker names): snapshot
//                      and running mark, prompt building, reply reading and checks, the results write
//                      and the JSON answer. Counter overhead_ms (the provider's own time, measured
//                      inside it, taken out).
//   local_provider     the local provider (llama.cpp, a generated random-weight GGUF model) answering
//                      the very prompt the pipeline built, 64 output tokens. Counter provider_ms.
//
// The summary line printed last gives overhead_ms, provider_ms and overhead_pct = overhead / provider
// (the target is under 5 %). The generated model is far smaller than the real 4B one, so the real
// share is smaller still. Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_pass.hpp"
#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "llm/dispatch.hpp"
#include "llm/providers/factories.hpp"
#include "settings/llm_config.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace llm = talvora_offline_lib::llm;
namespace an = talvora_offline_lib::analysis;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

constexpr std::size_t kSegments = 5000;

// Answers at once with a fixed reply and keeps the time spent inside complete().
class InstantProvider final : public llm::LlmProvider {
 public:
  explicit InstantProvider(std::string reply) : reply_(std::move(reply)) {}
  std::string_view id() const override { return "local_llama"; }
  llm::ProviderCapabilities capabilities() const override { return {16384, true, true}; }
  std::uint32_t context_window() override { return 16384; }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions,
                                       const tl::util::runtime::CancellationToken&) override {
    const auto t0 = Clock::now();
    last_messages_ = std::move(messages);
    std::string out = reply_;
    inside_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return out;
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage>, llm::GenerationOptions, llm::TokenSender,
                              const tl::util::runtime::CancellationToken&) override {
    return std::unexpected(llm::LlmError::backend("not used"));
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return llm::ProviderTestReport{}; }

  std::int64_t take_inside_ns() { return inside_ns_.exchange(0); }
  const std::vector<llm::LlmMessage>& last_messages() const { return last_messages_; }

 private:
  std::string reply_;
  std::atomic<std::int64_t> inside_ns_{0};
  std::vector<llm::LlmMessage> last_messages_;
};

struct Library {
  talvora_bench::BenchDir dir;
  std::optional<tl::startup::HeadlessApp> app;
  std::shared_ptr<InstantProvider> provider;

  Library() {
    app.emplace(must(tl::startup::headless_start({.data_dir = dir.path() / "data", .start_background_tasks = false})));
    auto& state = app->state();
    std::vector<std::int64_t> ids;
    must(state.db->with([&](tl::db::Conn& c) -> tl::Status {
      auto tx = TRY(tl::db::Tx::begin(c));
      TRY(c.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, "
                    "model_id, status, created_at, updated_at, origin) VALUES ('j1', 'Quarterly review', '/a.wav', "
                    "'en', 1, 0, 'whisper-small', 'done', 1, 1, 'batch')"));
      for (int s = 0; s < 4; ++s)
        TRY(c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j1', ?1, ?2)",
                      fmt::format("SPEAKER_{:02}", s), fmt::format("Speaker {}", s + 1)));
      for (std::size_t i = 0; i < kSegments; ++i) {
        TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
                      "VALUES ('j1', ?1, ?1, ?1 + 3, ?2, ?3)",
                      static_cast<std::int64_t>(i), fmt::format("SPEAKER_{:02}", i % 4),
                      fmt::format("so the quarterly numbers look better than we expected in the north region {}", i)));
        ids.push_back(c.last_insert_rowid());
      }
      return tx.commit();
    }));
    std::string reply = "```json\n{\"corrections\":[";
    for (int i = 0; i < 20; ++i)
      reply += fmt::format("{}{{\"original\":\"regin{}\",\"correction\":\"region{}\",\"example_segment_id\":{},"
                           "\"example_excerpt\":\"the north regin\",\"confidence\":0.{}}}",
                           i ? "," : "", i, i, ids[static_cast<std::size_t>(i) * 97], 5 + i % 4);
    reply += "],\"speaker_labels\":[";
    for (int s = 0; s < 4; ++s)
      reply += fmt::format("{}{{\"speaker_key\":\"SPEAKER_{:02}\",\"proposed_name\":\"Name {}\","
                           "\"evidence_segment_id\":{},\"confidence\":0.8}}",
                           s ? "," : "", s, s, ids[static_cast<std::size_t>(s)]);
    reply += "]}\n```";
    provider = std::make_shared<InstantProvider>(reply);
    state.llm_dispatch->replace(provider);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

double g_overhead_ms = 0;
double g_provider_ms = 0;

void analyze_overhead(benchmark::State& st) {
  Library& lib = library();
  lib.provider->take_inside_ns();
  double total_ms = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto r = lib.app->call("analyze_transcript", R"({"request":{"job_id":"j1"}})");
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) throw std::runtime_error("analyze_transcript failed: " + r.error().dump());
    benchmark::DoNotOptimize(r);
  }
  const double inside_ms = static_cast<double>(lib.provider->take_inside_ns()) / 1e6;
  g_overhead_ms = (total_ms - inside_ms) / static_cast<double>(st.iterations());
  st.counters["overhead_ms"] = g_overhead_ms;
}

void local_provider(benchmark::State& st) {
  Library& lib = library();
  // Only the prompt the call hands the provider is wanted here, not how the pass ended.
  if (lib.provider->last_messages().empty())
    static_cast<void>(lib.app->call("analyze_transcript", R"({"request":{"job_id":"j1"}})"));
  const auto messages = lib.provider->last_messages();
  talvora_bench::BenchDir dir;
  const auto model = dir.path() / "bench-llama.gguf";
  auto gen = tl::util::run({.program = "/usr/bin/python3",
                            .args = {std::string(TALVORA_TOOLS_DIR) + "/gen_tiny_llama_gguf.py", model.string()},
                            .env = {{"PYTHONPATH", std::string(TALVORA_DEPS_DIR) + "/gguf-py"}}},
                           {.capture_stderr = true});
  if (!gen || !gen->status.success())
    throw std::runtime_error("gen_tiny_llama_gguf.py failed: " + (gen ? gen->stderr_data : gen.error()));
  llm::ProviderHandle provider = llm::make_local_llama_provider(model, tl::settings::ChatTemplate::qwen3);
  if (!provider->prewarm()) throw std::runtime_error("local model did not load");
  llm::GenerationOptions options = an::analysis_options();
  options.max_tokens = 64;
  // The generated model's small vocabulary needs more tokens than a real one for the same text; when
  // the whole prompt does not fit its context, the transcript is shortened until it does (which
  // only makes the provider's share smaller, so the overhead share comes out higher).
  auto fitted = messages;
  for (;;) {
    auto probe = provider->complete(fitted, [&] { auto o = options; o.max_tokens = 1; return o; }(),
                                    tl::util::runtime::CancellationToken::never());
    if (probe) break;
    if (probe.error().display().find("prompt too long") == std::string::npos || fitted[1].content.size() < 1000)
      throw std::runtime_error("local provider failed: " + probe.error().display());
    fitted[1].content.resize(fitted[1].content.size() * 3 / 4);
  }
  double total_ms = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto r = provider->complete(fitted, options, tl::util::runtime::CancellationToken::never());
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) throw std::runtime_error("local provider failed: " + r.error().display());
  }
  g_provider_ms = total_ms / static_cast<double>(st.iterations());
  st.counters["provider_ms"] = g_provider_ms;
  st.counters["prompt_bytes"] = static_cast<double>(fitted[0].content.size() + fitted[1].content.size());
}

BENCHMARK(analyze_overhead)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(local_provider)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_provider_ms > 0)
    std::printf("analysis overhead %.2f ms per call, local provider %.2f ms per call, overhead_pct %.2f %%\n",
                g_overhead_ms, g_provider_ms, 100.0 * g_overhead_ms / g_provider_ms);
  return 0;
}
