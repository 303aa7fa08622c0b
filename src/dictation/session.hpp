#pragma once
// A dictation session: the start (refusals, the microphone claim, the VAD load, the microphone),
// the listening loop that meters the level, follows speech with Silero VAD, stages up to 60 s of
// audio and ends the utterance after the trailing silence, and the early endings with their hints.
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include "dictation/endings.hpp"
#include "dictation/manager.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::dictation {

inline constexpr std::size_t kDictationChannelBuffers = 512;

// Refusals in order: AlreadyActive, MicBusy, Internal ("model_path: {}"), VadMissing, MicSpawn.
// Answers once the microphone reported ready or failed (up to about 5 s).
Expected<void, DictationError> start_dictation_session(const std::shared_ptr<DictationManager>& manager,
                                                       std::optional<std::int32_t> target_app);

struct ListeningLoop {
  std::shared_ptr<DictationManager> manager;
  OpenedMic mic;
  std::optional<std::future<Result<pipeline::SileroVad>>> vad_load;
  DictationSessionCtx ctx;
};
// The listening task's body; every outcome is told through the record, events and the hand-off.
// Once `stop` (shutdown) is cancelled the loop stops the microphone and ends without a word: the
// record is left as a cancelled session leaves it, and nothing is handed to transcription.
void run_dictation_session(ListeningLoop loop, const util::runtime::CancellationToken& stop);

// With the lock held (released here): stops the microphone, empties the staged audio, sets phase
// aborted and emits the ending's hint.
void raise_dictation_hint(std::unique_lock<std::mutex>& guard, DictationInner& g, DictationServices& app,
                          DictationEnding ending);

// The meter value of one buffer: 0 at or below RMS 0.001, else (20·log10(RMS) + 60) / 50 within 0..1.
float level_of(std::span<const float> buffer);
// The gain applied to a VAD frame whose recent peak is `peak`: 0.7 / peak at most 30 when
// 0.000001 < peak < 0.3, else 1.
float vad_gain(float peak);

}  // namespace talvora_offline_lib::dictation
