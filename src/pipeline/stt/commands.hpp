#pragma once
// The speech-engine commands: `transcribe_test` (the transcription self-test), `prewarm_asr` and
// `set_dictation_prewarm`.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/stt/stt_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
struct AppState;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::pipeline::stt {

void register_commands(app::CommandTable& table);

struct TranscribeTestRequest {
  std::string path;
  std::string model_id;
  std::optional<std::string> language;
  std::optional<std::string> hotwords;
};
Status decode_json(const util::json::Value& v, TranscribeTestRequest& out);

// The calling command's limits: the looks at the models folder and the read of the media (either
// may lie on a mount that stopped answering) go through util::outside with them.
struct OutsideLimits {
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};

// Transcribes one media file with a catalog model, outside the queue, and reports the timings, the
// real-time factor and the recognised chunks.
Result<nlohmann::ordered_json> transcribe_test(app::AppState& state, const TranscribeTestRequest& request,
                                               const OutsideLimits& limits = {});
// Loads `model_id` (none: the model the next job would use) unless a job holds another model.
// True when the model is resident at the end.
Result<bool> prewarm_asr(app::AppState& state, const std::optional<std::string>& model_id,
                         const OutsideLimits& limits = {});
// Loads the next job's model and pins it against the idle unloader, or releases the pin.
Status set_dictation_prewarm(app::AppState& state, bool enabled, const OutsideLimits& limits = {});

// The typed hotword text as a decode hint: for Parakeet the terms between commas, semicolons and line
// feeds; for whisper the trimmed text as the initial prompt.
DecodeHint hint_from_hotwords_text(std::string_view model_id, const std::optional<std::string>& hotwords);

}  // namespace talvora_offline_lib::pipeline::stt
