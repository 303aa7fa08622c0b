#pragma once
// Prewarming ahead of a chat or a library question: the front end calls `prewarm_models` and the
// language model loads in the background before the request arrives. A run gives way when heavy
// work holds the compute gate, never runs twice at once, and only logs its failures.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}
namespace talvora_offline_lib::compute {
class ComputeGate;
}  // namespace talvora_offline_lib::compute
namespace talvora_offline_lib::embeddings {
class EmbedState;
struct EmbedLoadOptions;
}  // namespace talvora_offline_lib::embeddings

namespace talvora_offline_lib::llm {
class LlmDispatch;
}  // namespace talvora_offline_lib::llm

namespace talvora_offline_lib::startup {

enum class PrewarmTarget { askAnything, chat };
inline constexpr std::string_view kPrewarmTargetNames[] = {"askAnything", "chat"};
Status decode_json(const util::json::Value& v, PrewarmTarget& out);

// One prewarm run at a time: a run that finds the slot taken does nothing.
class PrewarmSlot {
 public:
  std::optional<util::runtime::SemaphorePermit> try_take() { return permit_.try_acquire(); }

 private:
  util::runtime::Semaphore permit_{1};
};

// Outcomes of one run, as logged: ran (empty), or skipped.
inline constexpr std::string_view kPrewarmComputeBusy = "compute-busy";
inline constexpr std::string_view kPrewarmInFlight = "in-flight";

// The body of one run (blocking): prewarms the current provider unless the gate is busy or another
// run is active; logs "prewarm_models" with the target and the outcome, which it also returns.
// For "askAnything" with `embed` given, the embedding model loads and encodes "warmup" beside the
// language model's prewarm; a failure of either is logged as a warning.
std::string prewarm_all(llm::LlmDispatch& dispatch, const compute::ComputeGate& gate, PrewarmSlot& slot,
                        PrewarmTarget target,
                        embeddings::EmbedState* embed = nullptr, const embeddings::EmbedLoadOptions* load = nullptr);

// prewarm_models {target}: starts a run in the background and answers null at once.
void register_prewarm_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::startup
