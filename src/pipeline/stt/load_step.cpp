/*
 * Chooses the speech engine from the prefix of the model id and wraps the loaded engine as a
 * SpeechBackend, passing a failed step's error to the caller.
 */
#include "pipeline/stt/load_step.hpp"

#include "pipeline/stt/parakeet/engine.hpp"
#include "pipeline/stt/whisper/context.hpp"

namespace talvora_offline_lib::pipeline::stt {

bool is_parakeet_model(std::string_view model_id) { return model_id.starts_with("parakeet-"); }

Result<SpeechBackend> load_speech_backend(const std::string& model_id, const std::filesystem::path& model_path,
                                          std::optional<std::uint32_t> threads) {
  // The whisper branch ignores `threads`.
  if (!is_parakeet_model(model_id)) return SpeechBackend(TRY(whisper::load_whisper_context(model_id, model_path)));
  const parakeet::ParakeetModelFiles files = TRY(parakeet::parakeet_model_files(model_path));
  auto engine = TRY(parakeet::load_parakeet(model_id, files, threads));
  // Read before the move below, which leaves `engine` empty.
  const std::uint32_t built_with = engine->threads;
  return SpeechBackend(ParakeetBackend{std::move(engine), model_id, model_path, built_with});
}

}  // namespace talvora_offline_lib::pipeline::stt
