#pragma once
// The loaded speaker-diarization backend and the process-wide slot that keeps it between jobs.
//
// A backend holds either the streaming Sortformer engine or the two sessions of the windowed path
// (segmentation and speaker embedding); a Sortformer reload that failed leaves neither. The slot is
// filled by select_diarizer (select.hpp) and read, under its write lock, by diarize_with_backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/diarization/pyannote/fbank.hpp"
#include "util/runtime/sync.hpp"

namespace Ort {
struct Session;
}

namespace talvora_offline_lib::pipeline::diarization {

namespace sortformer {
class SortformerEngine;
}

// One speaker's stretch in sample indexes of the 16 kHz audio, end exclusive.
struct SampleRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::int32_t speaker = 0;
  bool operator==(const SampleRun&) const = default;
};

struct DiarizationBackend {
  DiarizationBackend();
  ~DiarizationBackend();
  DiarizationBackend(DiarizationBackend&&) noexcept;
  DiarizationBackend& operator=(DiarizationBackend&&) noexcept;

  // Built on every load, whichever model is loaded.
  pyannote::FbankTables fbank;
  std::unique_ptr<Ort::Session> segmentation;  // pyannote-segmentation-3.0
  std::unique_ptr<Ort::Session> embedding;     // wespeaker-resnet34
  std::unique_ptr<sortformer::SortformerEngine> sortformer;
  std::uint32_t threads = 0;  // intra-op threads the Sortformer engine was loaded with
  bool float32 = false;       // loaded from the superseded single-file float32 model
};

using DiarizerSlot = util::runtime::RwLock<std::optional<DiarizationBackend>>;

// How diarization shares the processor with recognition.
enum class DiarizeShare { BesideWhisper, BesideParakeet, Alone };

// The progress sink of a diarization run: takes a percent (0..100) and answers whether to go on.
using DiarizeReport = std::function<bool(double percent)>;

}  // namespace talvora_offline_lib::pipeline::diarization
