#include "llm/providers/local_llama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "llm/chat_templates.hpp"
#include "llm/memory_check.hpp"
#include "llm/providers/factories.hpp"
#include "llm/reasoning.hpp"
#include "models/folder_load.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::providers::local_llama";

// The longest a call waits for the model to be ready: for a generation on the slot or another
// caller's load to finish, then for its own load (gigabytes from the models folder, each load bounded by
// models::kModelLoadWait).
constexpr std::chrono::minutes kModelReadyWait{12};

// The length of the longest suffix of `text` that is a proper beginning of `tag`.
std::size_t tag_prefix_suffix(std::string_view text, std::string_view tag) {
  for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

LlmError generation_error(const GenerationError& error) {
  if (error.kind == GenerationError::Kind::cancelled) return LlmError::cancelled();
  return LlmError::backend(error.text);
}

}  // namespace

std::uint32_t local_thread_count(const jobs::SystemResources& machine) {
  std::uint64_t base = machine.n_cpus;
  if (machine.n_perf_cores && *machine.n_perf_cores > 0) base = *machine.n_perf_cores;
  else if (machine.n_physical_cpus) base = *machine.n_physical_cpus;
  base = std::max<std::uint64_t>(base, 1);
  const bool on_battery = machine.on_ac_power.has_value() && !*machine.on_ac_power;
  const bool fanless = machine.fanless.value_or(false);
  if (on_battery || fanless) base = std::max<std::uint64_t>(base / 2, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(base, 16));
}

std::string ThinkTagFilter::feed(std::string_view piece) {
  pending_ += piece;
  std::string visible;
  for (;;) {
    if (!inside_) {
      if (const auto at = pending_.find(kThinkOpen); at != std::string::npos) {
        visible.append(pending_, 0, at);
        pending_.erase(0, at + kThinkOpen.size());
        inside_ = true;
        continue;
      }
      const std::size_t keep = tag_prefix_suffix(pending_, kThinkOpen);
      visible.append(pending_, 0, pending_.size() - keep);
      pending_.erase(0, pending_.size() - keep);
      return visible;
    }
    if (const auto at = pending_.find(kThinkClose); at != std::string::npos) {
      pending_.erase(0, at + kThinkClose.size());
      inside_ = false;
      continue;
    }
    const std::size_t keep = tag_prefix_suffix(pending_, kThinkClose);
    pending_.erase(0, pending_.size() - keep);
    return visible;
  }
}

std::string ThinkTagFilter::finish() {
  std::string rest = inside_ ? std::string() : std::move(pending_);
  pending_.clear();
  return rest;
}

LocalLlamaProvider::LocalLlamaProvider(LocalLlamaOptions options) : options_(std::move(options)) {
  if (!options_.probe) options_.probe = [] { return jobs::default_resource_probe().probe_system_resources(); };
}

bool LocalLlamaProvider::model_installed(const util::runtime::CancellationToken& cancel) const {
  // The model may lie in a models folder on a mount that stopped answering.
  const auto state = util::outside::stat(options_.model_path.string(), cancel, util::runtime::kNoDeadline);
  return state && *state && (*state)->is_regular();
}

LlmResult<LlamaSessionSlot::Guard> LocalLlamaProvider::lock_loaded(const util::runtime::CancellationToken& cancel) {
  last_use_.touch();
  const util::runtime::Deadline deadline = util::runtime::deadline_in(kModelReadyWait);
  auto failed = [&](std::string why) {
    return cancel.is_cancelled() ? LlmError::cancelled() : LlmError::backend(std::move(why));
  };
  {
    auto guard = slot_.lock(cancel, deadline);
    if (!guard) return std::unexpected(failed(fmt::format("the wait for the local language model {}",
                                                          util::runtime::to_string(guard.error()))));
    if ((*guard)->has_value()) {
      seen_context_.store((**guard)->n_ctx());
      return std::move(*guard);
    }
  }
  const std::string path = util::text::lossy_path_text(options_.model_path);
  // The model may lie in a models folder on a mount that stopped answering: the look and the load
  // wait with the caller's token and the deadline (and a bound each), the load on a thread of its own.
  auto state = util::outside::stat(options_.model_path.string(), cancel, deadline);
  if (!state && cancel.is_cancelled()) return std::unexpected(LlmError::cancelled());
  if (!state) return std::unexpected(LlmError::not_loaded(state.error()));
  if (!*state || !(*state)->is_regular())
    return std::unexpected(LlmError::not_loaded(fmt::format("model file missing: {}", path)));
  const std::uint64_t file_size = (*state)->size;

  auto create = [&]() -> Result<LlamaSession> {
    // Judged by the file's own size: a user's model may be far smaller or larger than the default.
    const models::ModelEntry row = local_model_memory_row(file_size);
    const std::uint64_t available = options_.probe().avail_mem_mib;
    std::uint32_t n_ctx = kLocalDefaultContext;
    const MemoryFit fit = check_model_memory(row, kLocalDefaultContext, available);
    switch (fit.kind) {
      case MemoryFit::Kind::Fits: break;
      case MemoryFit::Kind::ReducedContext:
        n_ctx = fit.n_ctx;
        TLOG_WARN(kLogTarget, "llm context reduced to fit available memory", {"n_ctx", n_ctx});
        break;
      case MemoryFit::Kind::Insufficient:
        return err(fmt::format("not enough free memory for the local LLM: need ~{} MiB, {} MiB available",
                               fit.need_mib, fit.available_mib));
    }
    const std::uint32_t threads = local_thread_count(options_.probe());
    return models::load_from_models_folder(
        "load the local language model",
        [path, n_ctx, threads, cancel] { return init_llama_session(path, n_ctx, threads, cancel); }, cancel,
        deadline);
  };
  auto guard = lock_loaded_slot(slot_, create, cancel, deadline);
  if (!guard) return std::unexpected(failed(std::move(guard).error()));
  seen_context_.store((**guard)->n_ctx());
  return std::move(*guard);
}

LlmResult<void> LocalLlamaProvider::load_local_model() {
  auto guard = lock_loaded();
  if (!guard) return std::unexpected(guard.error());
  return {};
}

std::uint32_t LocalLlamaProvider::context_window() {
  // A generation holds the slot for as long as it runs, and the model is loaded meanwhile: a caller
  // that only sizes its prompt does not wait for it (its token is not here to end that wait).
  if (const std::uint32_t seen = seen_context_.load(); seen != 0) {
    if (!slot_.try_lock()) return seen;
  }
  auto guard = lock_loaded();
  return guard ? (**guard)->n_ctx() : kLocalDefaultContext;
}

GenerateParams LocalLlamaProvider::params_of(const GenerationOptions& options,
                                             const util::runtime::CancellationToken& cancel) const {
  GenerateParams p;
  p.max_tokens = options.max_tokens;
  p.seed = options.seed.value_or(kLocalDefaultSeed);
  p.think_budget = options.think_budget;
  p.grammar = options.grammar;
  p.temperature = options.temperature;
  p.cancel = cancel;
  return p;
}

GenerationResult<std::string> LocalLlamaProvider::generate(const LlamaSession& session, std::string_view prompt,
                                                           const GenerateParams& params) {
  if (!options_.token_source) return llama_generation(session, prompt, params);
  auto source = TRY(options_.token_source(session, params));
  return generate_from_source(*source, prompt, params);
}

LlmResult<std::string> LocalLlamaProvider::complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                                    const util::runtime::CancellationToken& cancel) {
  const std::string prompt = render_chat_template(options_.chat_template, messages, options.think_budget);
  const GenerateParams params = params_of(options, cancel);
  // The slot is taken and the model loaded on the caller's thread, those waits ended by the
  // caller's token or kModelReadyWait; only the generation runs on a blocking thread. The guard
  // stays here, so the slot is given back by the thread that took it.
  auto guard = lock_loaded(cancel);
  if (!guard) return std::unexpected(guard.error());
  const LlamaSession& session = ***guard;
  auto done = util::runtime::run_blocking("llm generate", [&]() -> LlmResult<std::string> {
    auto text = generate(session, prompt, params);
    if (!text) return std::unexpected(generation_error(text.error()));
    return std::move(*text);
  });
  if (!done) return std::unexpected(LlmError::backend(done.error()));
  return std::move(*done);
}

LlmResult<void> LocalLlamaProvider::stream(std::vector<LlmMessage> messages, GenerationOptions options,
                                           TokenSender sender, const util::runtime::CancellationToken& cancel) {
  const std::string prompt = render_chat_template(options_.chat_template, messages, options.think_budget);

  ThinkTagFilter filter(options.think_budget.kind == ThinkBudget::Kind::Natural);
  std::uint64_t sent = 0;
  bool closed = false;  // the receiver is gone
  // Sends visible text from the generating thread, waiting while the channel is full.
  auto send_visible = [&](const std::string& text) {
    if (text.empty()) return true;
    sent += text.size();
    if (!sender.send(ChatStreamEvent::delta(text), cancel)) closed = true;
    return !closed;
  };

  GenerateParams params = params_of(options, cancel);
  params.sink = [&](std::string_view piece) { return send_visible(filter.feed(piece)); };
  // Taken and loaded on the caller's thread, as in complete(); a failed load sends nothing.
  auto guard = lock_loaded(cancel);
  if (!guard) return std::unexpected(guard.error());
  const LlamaSession& session = ***guard;
  auto blocking = util::runtime::run_blocking("llm stream", [&]() -> LlmResult<std::uint64_t> {
    auto result = generate(session, prompt, params);
    if (!closed && !filter.inside()) send_visible(filter.finish());
    // Once the receiver is gone nobody hears about a failure.
    if (!result && !closed) return std::unexpected(generation_error(result.error()));
    return sent;
  });

  const LlmResult<std::uint64_t> outcome =
      blocking ? *blocking : LlmResult<std::uint64_t>(std::unexpected(LlmError::backend(blocking.error())));
  if (outcome) {
    sender.send(ChatStreamEvent::done(*outcome), cancel);
    return {};
  }
  sender.send(ChatStreamEvent::error(outcome.error().display()), cancel);
  return std::unexpected(outcome.error());
}

LlmResult<ProviderTestReport> LocalLlamaProvider::test_connection() {
  return test_connection_until(util::runtime::CancellationToken::never());
}

LlmResult<ProviderTestReport> LocalLlamaProvider::test_connection_until(const util::runtime::CancellationToken& cancel) {
  const auto start = std::chrono::steady_clock::now();
  if (auto loaded = lock_loaded(cancel); !loaded) return std::unexpected(loaded.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ProviderTestReport report;
  report.provider_id = "local_llama";
  const std::string name = options_.model_path.filename().string();
  report.model = name.empty() || util::text::utf8_lossy(name) != name ? "?" : name;
  report.latency_ms = elapsed.count() > 0
                          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                          : 0;
  return report;
}

LlmResult<void> LocalLlamaProvider::prewarm() {
  if (auto loaded = load_local_model(); !loaded) return std::unexpected(loaded.error());
  GenerationOptions options;
  options.temperature = 0.6F;
  options.max_tokens = 1;
  options.seed = 0;
  options.think_budget = ThinkBudget::off();
  auto text = complete({LlmMessage{LlmRole::User, "hi"}}, options, util::runtime::CancellationToken::never());
  if (!text) return std::unexpected(text.error());
  return {};
}

bool LocalLlamaProvider::unload_if_idle(std::chrono::steady_clock::duration limit) {
  if (const auto idle = last_use_.idle_for(); idle && *idle < limit) return false;
  std::optional<LlamaSession> released;
  {
    auto guard = slot_.lock();
    released.swap(*guard);
  }
  if (!released) return false;
  released.reset();
  TLOG_INFO(kLogTarget, "local LLM unloaded after idle TTL (reclaimed weights + KV cache)",
            {"idle_secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()});
  return true;
}

ProviderHandle make_local_llama_provider(std::filesystem::path model_path, settings::ChatTemplate chat_template) {
  LocalLlamaOptions options;
  options.model_path = std::move(model_path);
  options.chat_template = chat_template;
  return std::make_shared<LocalLlamaProvider>(std::move(options));
}

}  // namespace talvora_offline_lib::llm
