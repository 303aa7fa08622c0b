#pragma once
// The local model provider ("local_llama"): a GGUF model run in the process through a LlamaSession.
// It loads on first use (after a free-memory check that may shorten the context), keeps the model
// until unload_if_idle finds it unused for the idle limit, and streams the visible text with the
// reasoning blocks taken out.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/resources.hpp"
#include "llm/provider.hpp"
#include "llm/session.hpp"
#include "settings/llm_config.hpp"

namespace talvora_offline_lib::llm {

inline constexpr std::uint32_t kLocalDefaultContext = 16384;
inline constexpr std::uint32_t kLocalDefaultSeed = 42;

// Evaluation threads for a machine: performance cores, else physical cores, else logical CPUs (at
// least 1); halved on battery power or on a fanless machine; at most 16.
std::uint32_t local_thread_count(const jobs::SystemResources& machine);

using TokenSourceFactory =
    std::function<Result<std::unique_ptr<TokenSource>>(const LlamaSession& session, const GenerateParams& params)>;

struct LocalLlamaOptions {
  std::filesystem::path model_path;
  settings::ChatTemplate chat_template = settings::ChatTemplate::qwen3;
  // The machine's memory and processors at load time; empty: the running machine.
  std::function<jobs::SystemResources()> probe;
  // Where each generation's tokens come from; empty: llama.cpp on the loaded session.
  TokenSourceFactory token_source;
};

// The streaming filter: drops "<think>" … "</think>" blocks from a stream of pieces, holding back
// a tail that may be the start of a tag (at most 6 or 7 bytes).
class ThinkTagFilter {
 public:
  // `inside`: the prompt already opened a reasoning block.
  explicit ThinkTagFilter(bool inside) : inside_(inside) {}
  // The visible text this piece releases (possibly empty).
  std::string feed(std::string_view piece);
  // What is still held at the end: shown unless inside a block, whose text is thrown away.
  std::string finish();
  bool inside() const { return inside_; }

 private:
  std::string pending_;
  bool inside_;
};

class LocalLlamaProvider final : public LlmProvider {
 public:
  explicit LocalLlamaProvider(LocalLlamaOptions options);

  std::string_view id() const override { return "local_llama"; }
  ProviderCapabilities capabilities() const override { return {kLocalDefaultContext, true, true}; }
  // The model file is there (it is not loaded for this): one look through util::outside with `cancel`.
  bool model_installed(const util::runtime::CancellationToken& cancel) const override;
  // The loaded session's context length; 16384 when the model cannot be loaded. While a generation
  // runs on the slot, the length last seen there, without waiting for the generation to end.
  std::uint32_t context_window() override;
  LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                  const util::runtime::CancellationToken& cancel) override;
  LlmResult<void> stream(std::vector<LlmMessage> messages, GenerationOptions options, TokenSender sender,
                         const util::runtime::CancellationToken& cancel) override;
  LlmResult<ProviderTestReport> test_connection() override;
  // The load ends early at `cancel` (Cancelled then).
  LlmResult<ProviderTestReport> test_connection_until(const util::runtime::CancellationToken& cancel) override;
  // Loads the model and generates one token for "hi".
  LlmResult<void> prewarm() override;
  bool unload_if_idle(std::chrono::steady_clock::duration limit) override;

  // Ensures the slot holds a session. Errors: NotLoaded "model file missing: {path}"; Backend "not
  // enough free memory for the local LLM: need ~{} MiB, {} MiB available" or the session's own load
  // error.
  LlmResult<void> load_local_model();

  const LlamaSessionSlot& slot() const { return slot_; }
  const LastUse& last_use() const { return last_use_; }

 private:
  // load_local_model, returning the slot locked. Every wait (for the slot, for another load, for
  // this load) runs on the calling thread and ends at `cancel` or at a bound of some minutes.
  LlmResult<LlamaSessionSlot::Guard> lock_loaded(
      const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());
  GenerateParams params_of(const GenerationOptions& options, const util::runtime::CancellationToken& cancel) const;
  GenerationResult<std::string> generate(const LlamaSession& session, std::string_view prompt,
                                         const GenerateParams& params);

  LocalLlamaOptions options_;
  LlamaSessionSlot slot_;
  LastUse last_use_;
  std::atomic<std::uint32_t> seen_context_{0};  // the loaded session's n_ctx, once seen; 0: none yet
};

}  // namespace talvora_offline_lib::llm
