#pragma once
// Loading a diarization backend: the Sortformer engine or the windowed path's two ONNX sessions,
// with thread counts that follow how diarization shares the processor with recognition.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "pipeline/diarization/backend.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {
struct HardwareInfo;
}

namespace talvora_offline_lib::pipeline::diarization {

// P: performance cores when known and non-zero, else physical cores when known, else logical
// processors; clamped to 1..16.
std::uint32_t diarize_core_count(const jobs::HardwareInfo& hardware);
// P of this machine (probed once per process).
std::uint32_t machine_core_count();

// Beside whisper ⌊P/3⌋, beside Parakeet ⌊P/2⌋, alone P − 1; at least 1.
std::uint32_t sortformer_threads(DiarizeShare share, std::uint32_t cores);
// ⌊P × 86 / 256⌋, at least 1, whatever the share.
std::uint32_t pyannote_threads(std::uint32_t cores);

// What to load: either a Sortformer model or the windowed pair (segmentation, embedding).
struct LoadRequest {
  std::optional<std::filesystem::path> sortformer;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pyannote;
  std::uint32_t threads = 1;  // Sortformer intra-op threads, recorded in the backend
  bool float32 = false;
  std::uint32_t cores = 1;  // P, for the windowed sessions
};

// Blocking. Errors: the Sortformer load error, "ort builder: {}", "set optimization: {}",
// "set intra threads: {}", "commit pyannote-segmentation model: {}", "commit wespeaker model: {}".
Result<DiarizationBackend> open_diarizer_sessions(const LoadRequest& request);

}  // namespace talvora_offline_lib::pipeline::diarization
