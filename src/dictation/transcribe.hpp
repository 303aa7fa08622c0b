#pragma once
// Ending an utterance and turning it into text: stop, cancel, the transcription task with its engine
// preparation, and the `dictation-event` that carries the outcome to the front end.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/manager.hpp"
#include "transcript/word.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::dictation {

struct [[nodiscard]] DictationResult {
  std::string text;
  std::string language;
  std::vector<transcript::Word> words;
  double duration_s = 0;
  std::uint64_t inference_ms = 0;
};

// The payload of `dictation-event`: {"event":"result", text, language, words, duration_s,
// inference_ms} or {"event":"error", title, message}.
nlohmann::ordered_json result_event(const DictationResult& result);
nlohmann::ordered_json error_event(std::string_view title, std::string_view message);

struct EngineChoice {
  std::string model_id;
  std::filesystem::path model_path;
};

// Idle or aborted: NotActive; inferring: AlreadyActive; too little speech: TooShort (after the
// hint's error event); otherwise hands the staged audio to transcription and answers at once.
Expected<void, DictationError> dictation_manager_stop(const std::shared_ptr<DictationManager>& manager);
// Stops the microphone; while inferring marks the running transcription to be dropped, otherwise
// resets the session. Never fails.
void dictation_manager_cancel(DictationManager& manager);

// Starts the transcription of `samples` as a background task of its own, which shutdown stops and
// waits for. The caller set phase inferring.
void spawn_dictation_transcription(std::shared_ptr<DictationManager> manager, DictationSessionCtx ctx,
                                   std::vector<float> samples);
// The task's body: transcribes, then delivers unless the session was replaced or cancelled or
// `stop` was cancelled (shutdown), which also ends the decode early.
void run_dictation_transcription(const std::shared_ptr<DictationManager>& manager, const DictationSessionCtx& ctx,
                                 std::vector<float> samples, const util::runtime::CancellationToken& stop);
Expected<DictationResult, DictationError> transcribe_dictation(const DictationSessionCtx& ctx,
                                                               std::vector<float> samples,
                                                               const util::runtime::CancellationToken& stop);

// The model a job holding the engine uses, else the model a new job would get; made resident. The
// look at the models folder and the load end when `stop` is cancelled.
Expected<EngineChoice, DictationError> prepare_dictation_engine(
    DictationServices& app, pipeline::stt::SttState& stt,
    const util::runtime::CancellationToken& stop = util::runtime::CancellationToken::never());

Status emit_dictation_event(DictationServices& app, const nlohmann::ordered_json& event);
void emit_dictation_error(DictationServices& app, std::string_view title, std::string_view message);

}  // namespace talvora_offline_lib::dictation
