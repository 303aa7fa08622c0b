/*
 * Decides whether the redaction pass can use the local language model, loads it into a shared
 * slot, and wraps a loaded session as a provider. ready_redaction_model goes from cheap checks to
 * costly ones: the active provider, the model file, a session already in the slot, and last the
 * memory check and load. prepare_redaction_model calls it and turns its errors into a warning and
 * false, so a pass can go on with patterns alone. Once a session is loaded, a caller that holds it
 * locked can run requests through SessionProvider.
 */
#include "redact_export/local_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "app/transcription_events.hpp"
#include "jobs/resources.hpp"
#include "llm/chat_templates.hpp"
#include "llm/dispatch.hpp"
#include "llm/memory_check.hpp"
#include "llm/providers/local_llama.hpp"
#include "llm/session.hpp"
#include "models/catalog.hpp"
#include "models/folder_load.hpp"
#include "models/models_folder.hpp"
#include "platform/system_probe.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::redact_export {
namespace {


constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::orchestrator";
constexpr std::string_view kCommandsLogTarget = "talvora_offline_lib::commands";
// The id and the size below serve the memory check only; the file that gets loaded is named by
// kRedactionModelFile. All three describe one model and have to change together.
constexpr std::string_view kModelId = "qwen3-4b-instruct-q4";
constexpr std::uint64_t kModelSizeBytes = 2497280736;

void regex_only(std::string_view error) {
  TLOG_WARN(kLogTarget, "llm load failed; PII will run regex-only: " + std::string(error));
}

// The catalog row the memory check judges the default model by.
models::ModelEntry model_row() {
  // The size constant is used only when the catalog has no row for the id.
  if (const models::ModelEntry* row = models::catalog_entry(kModelId)) return *row;
  return llm::local_model_memory_row(kModelSizeBytes);
}

// Memory available to new work in MiB; 0 when it cannot be measured.
std::uint64_t available_mib(const app::AppState& state) {
  // The state's own probe takes precedence over the default one. Shifting by 20 turns bytes into
  // whole MiB, rounding down: 8589934592 bytes give 8192.
  if (state.system_probe) return state.system_probe->free_memory_bytes() >> 20;
  return jobs::default_resource_probe().probe_system_resources().avail_mem_mib;
}

// Held by value so that the loading thread can take its own copy.
struct LoadPlan {
  std::uint32_t n_ctx = kRedactionModelContext;
  std::uint32_t threads = 1;
};

// What the load takes: the memory check (which may shorten the context) and the threads.
Result<LoadPlan> plan_load(app::AppState& state) {
  const std::uint64_t available = available_mib(state);
  std::uint32_t n_ctx = kRedactionModelContext;
  const llm::MemoryFit fit = llm::check_model_memory(model_row(), kRedactionModelContext, available);
  switch (fit.kind) {
    case llm::MemoryFit::Kind::Fits: break;
    case llm::MemoryFit::Kind::ReducedContext: {
      // The load goes ahead with the shorter context, so a long prompt has less room than
      // kRedactionModelContext suggests. The user hears of it through the event as well as the
      // log, when the state has an event sink.
      n_ctx = fit.n_ctx;
      const std::string message = fmt::format(
          "AI model context reduced to {} tokens to fit available memory ({} MiB free)", n_ctx, available);
      TLOG_WARN(kCommandsLogTarget, message, {"n_ctx", static_cast<std::int64_t>(n_ctx)},
                {"avail_mib", static_cast<std::int64_t>(available)});
      if (state.events) app::emit_transcription_event(*state.events, app::event::Log{"warn", message, std::nullopt});
      break;
    }
    case llm::MemoryFit::Kind::Insufficient:
      // This text reaches the log through prepare_redaction_model, while callers of
      // ready_redaction_model receive it as the error.
      return err(fmt::format("Not enough free memory for AI features: need ~{} MiB, only {} MiB available. Close "
                             "some apps and try again, or skip AI features for this file.",
                             fit.need_mib, fit.available_mib));
  }
  const std::uint32_t threads = llm::local_thread_count(jobs::default_resource_probe().probe_system_resources());
  return LoadPlan{n_ctx, threads};
}

}  // namespace

bool prepare_redaction_model(app::AppState& state, const std::string& job_id,
                             const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  auto ready = ready_redaction_model(state, job_id, cancel, deadline);
  if (!ready) {
    regex_only(ready.error());
    return false;
  }
  return *ready;
}

Result<bool> ready_redaction_model(app::AppState& state, const std::string& job_id,
                                   const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  // A state without a dispatcher or a redaction slot answers false with no log line.
  if (!state.llm_dispatch || !state.redaction_llm) return false;
  {
    // The inner scope lets go of the provider handle before the file checks and the load, which
    // can take long.
    const llm::ProviderHandle provider = state.llm_dispatch->current();
    const llm::ProviderCapabilities caps = provider->capabilities();
    // This check comes before the enabled one, so a provider that is both remote and disabled is
    // logged as remote.
    if (!caps.offline) {
      TLOG_WARN(kLogTarget,
                "LLM-PII skipped: active provider is remote; running regex-only redaction to keep transcripts off the "
                "network. Switch to bundled Qwen or another local model in settings if you want semantic PII "
                "detection.",
                {"provider", std::string(provider->id())}, {"job_id", job_id});
      return false;
    }
    // Language-model features turned off in settings: the pass keeps to the patterns.
    if (!caps.enabled) {
      TLOG_INFO(kLogTarget, "LLM-PII skipped: language-model features are disabled; running regex-only redaction",
                {"provider", std::string(provider->id())}, {"job_id", job_id});
      return false;
    }
  }

  const std::filesystem::path path = TRY(models::models_dir(state.data_dir, cancel, deadline)) / kRedactionModelFile;
  // A missing file is an ordinary answer, false, while a look that fails or runs out of time
  // returns an error.
  if (!TRY(util::outside::is_regular_file(path.string(), cancel, deadline))) return false;

  llm::RedactionLlmState& slot = *state.redaction_llm;
  {
    // A loaded session is reused without measuring memory again. The guard has to be gone before
    // lock_loaded_slot below, which needs the same slot.
    auto guard = slot.slot.lock();
    if (guard->has_value()) {
      slot.last_use.touch();
      return true;
    }
  }
  // One load at a time in the process; a session that another caller put in the slot meanwhile is
  // kept and `create` is not run. The wait for another caller's load ends at this pass's token and
  // deadline; the file is read on a thread of its own that owns what it uses.
  auto guard = TRY(llm::lock_loaded_slot(
      slot.slot,
      [&]() -> Result<llm::LlamaSession> {
        // Planning inside the callback measures memory only when a load will really happen, and
        // after any wait for another caller, whose load may have changed what is free.
        const LoadPlan plan = TRY(plan_load(state));
        return models::load_from_models_folder(
            "load the redaction model",
            [file = util::text::lossy_path_text(path), plan] {
              // The captures are copies because this runs on the loading thread, which may outlast
              // a wait ended by cancel or deadline; references to locals would then dangle.
              return llm::init_llama_session(file, plan.n_ctx, plan.threads);
            },
            cancel, deadline);
      },
      cancel, deadline));
  // The guard is still held here but is released on return. True therefore means only that a
  // session was present at that moment, and a caller has to lock the slot and look again before
  // using it.
  slot.last_use.touch();
  return true;
}

// Only the context size follows the session; the flags are fixed. llm_detect_batch refuses a
// provider that does not report itself offline and enabled.
llm::ProviderCapabilities SessionProvider::capabilities() const { return {session_.n_ctx(), true, true}; }

std::uint32_t SessionProvider::context_window() { return session_.n_ctx(); }

llm::LlmResult<std::string> SessionProvider::complete(std::vector<llm::LlmMessage> messages,
                                                      llm::GenerationOptions options,
                                                      const util::runtime::CancellationToken& cancel) {
  // The template is fixed to the one for the default model, so another model family in the slot
  // would need a change here. The thinking budget goes to both the template and the generation
  // parameters, which have to agree.
  const std::string prompt = llm::render_chat_template(settings::ChatTemplate::qwen3, messages, options.think_budget);
  llm::GenerateParams params;
  params.max_tokens = options.max_tokens;
  // Without a seed in the request the fixed local default applies.
  params.seed = options.seed.value_or(llm::kLocalDefaultSeed);
  params.think_budget = options.think_budget;
  params.grammar = std::move(options.grammar);
  params.temperature = options.temperature;
  params.cancel = cancel;
  auto text = llm::llama_generation(session_, prompt, params);
  if (!text) {
    // Cancellation stays a kind of its own, so callers can tell a stopped request from a failed
    // backend.
    if (text.error().kind == llm::GenerationError::Kind::cancelled) return std::unexpected(llm::LlmError::cancelled());
    return std::unexpected(llm::LlmError::backend(std::move(text.error().text)));
  }
  return std::move(*text);
}

// Nothing is sent while text is being generated: the whole reply arrives as one delta, followed by
// done with its size in bytes. An empty reply sends only done, with 0, and a failure is both sent
// as an event and returned.
llm::LlmResult<void> SessionProvider::stream(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                             llm::TokenSender sender, const util::runtime::CancellationToken& cancel) {
  auto text = complete(std::move(messages), std::move(options), cancel);
  if (!text) {
    sender.send(llm::ChatStreamEvent::error(text.error().display()), cancel);
    return std::unexpected(text.error());
  }
  // The size is read before the text is moved into the delta, as a moved-from string no longer has
  // a dependable size.
  const std::uint64_t total = text->size();
  if (!text->empty()) sender.send(llm::ChatStreamEvent::delta(std::move(*text)), cancel);
  sender.send(llm::ChatStreamEvent::done(total), cancel);
  return {};
}

// Answers from constants without running the model, so success says nothing about whether
// generation works.
llm::LlmResult<llm::ProviderTestReport> SessionProvider::test_connection() {
  return llm::ProviderTestReport{"local_llama", std::string(kRedactionModelFile), 0};
}

}  // namespace talvora_offline_lib::redact_export
