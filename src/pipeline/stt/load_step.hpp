#pragma once
// The load step of the resident engine: builds the backend for a model id and path on the blocking
// pool. Ids that begin with "parakeet-" (case-sensitive) are Parakeet models whose path is the encoder
// file; every other id is a whisper.cpp model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/stt/backend.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt {

bool is_parakeet_model(std::string_view model_id);

Result<SpeechBackend> load_speech_backend(const std::string& model_id, const std::filesystem::path& model_path,
                                          std::optional<std::uint32_t> threads);

}  // namespace talvora_offline_lib::pipeline::stt
