#pragma once
// The resident speech model: a whisper.cpp context or a Parakeet engine. Dropping a backend frees
// its model (the last reference to the whisper context, or the Parakeet sessions and tables).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

struct whisper_context;

namespace talvora_offline_lib::pipeline::stt {

namespace parakeet {
struct ParakeetEngine;
}
namespace whisper {
class WhisperStatePool;
}

struct WhisperBackend {
  std::string model_id;
  std::filesystem::path model_path;
  // Shared with every running decode, which holds one extra reference for its duration.
  std::shared_ptr<whisper_context> context;
  // Decoding states of this context kept between decodes (none: each decode makes its own).
  std::shared_ptr<whisper::WhisperStatePool> states;
};

struct ParakeetBackend {
  std::shared_ptr<const parakeet::ParakeetEngine> engine;
  std::string model_id;
  std::filesystem::path model_path;
  std::uint32_t threads = 1;  // the intra-op thread count the sessions were built with
};

using SpeechBackend = std::variant<WhisperBackend, ParakeetBackend>;

const std::string& backend_model_id(const SpeechBackend& backend);
const std::filesystem::path& backend_model_path(const SpeechBackend& backend);

}  // namespace talvora_offline_lib::pipeline::stt
