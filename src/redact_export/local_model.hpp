#pragma once
// The local model of the redaction pass. Before detecting, the pass decides whether the language
// model may take part: only when the active provider runs on this machine and is enabled (so no
// transcript text reaches the network, and a user who turned the language model off gets patterns
// only), and only when the default model's file is installed. The model is then loaded into the
// redaction slot (after a free-memory check that may shorten its context) and stays there for later
// passes until the slot's idle watcher unloads it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class AppState;
}
namespace talvora_offline_lib::llm {
class LlamaSession;
}

namespace talvora_offline_lib::redact_export {

// The default model's file in the models folder, and the context it is loaded with.
inline constexpr std::string_view kRedactionModelFile = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
inline constexpr std::uint32_t kRedactionModelContext = 16384;

// True when the redaction slot holds a session the pass may use. Never fails: a remote or disabled
// provider, a missing file, too little memory or a failed load leaves the flag off (all but the
// missing file with a warning). A session already in the slot is reused and its last use refreshed.
// The models folder may lie on a mount that stopped answering: its looks and the load wait with
// `cancel` and `deadline` (the load on a thread of its own through models::load_from_models_folder);
// a wait that ends first leaves the flag off, with a warning.
bool prepare_redaction_model(app::AppState& state, const std::string& job_id,
                             const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline);
// The same decision, with what stopped the looks or the load as the error instead of a warning (a
// remote or disabled provider and a missing file still answer false).
Result<bool> ready_redaction_model(app::AppState& state, const std::string& job_id,
                                   const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline);

// A provider over a loaded session that the caller holds locked for as long as the provider is
// used: requests are rendered with the ChatML template and run on the calling thread.
class SessionProvider final : public llm::LlmProvider {
 public:
  explicit SessionProvider(const llm::LlamaSession& session) : session_(session) {}

  std::string_view id() const override { return "local_llama"; }
  llm::ProviderCapabilities capabilities() const override;
  std::uint32_t context_window() override;
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages,
                                                 llm::GenerationOptions options,
                                                 const util::runtime::CancellationToken& cancel) override;
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage> messages,
                                        llm::GenerationOptions options, llm::TokenSender sender,
                                        const util::runtime::CancellationToken& cancel) override;
  llm::LlmResult<llm::ProviderTestReport> test_connection() override;

 private:
  const llm::LlamaSession& session_;
};

}  // namespace talvora_offline_lib::redact_export
