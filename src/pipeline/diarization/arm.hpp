#pragma once
// Diarization of a job's audio with whatever backend the slot holds, and the arm that runs it beside
// recognition on the parallel path.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/diarization/backend.hpp"
#include "pipeline/speaker_turn.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {
struct ProgressShare;
}

namespace talvora_offline_lib::pipeline::diarization {

inline constexpr std::string_view kNoBackendError =
    "diarization: no backend available (Sortformer unavailable and legacy pyannote-segmentation-3.0/wespeaker-resnet34 "
    "not downloaded)";

struct Diarized {
  std::vector<SpeakerTurn> turns;  // sorted by start
  bool from_sortformer = false;
};

// The caller holds the slot's write lock. `report` gets the fixed progress points of the run and may
// stop it by answering false.
Result<Diarized> diarize_with_backend(DiarizationBackend& backend, std::span<const float> samples,
                                      std::optional<std::uint32_t> max_speakers, const DiarizeReport& report);

struct [[nodiscard]] ArmResult {
  std::uint64_t elapsed_ms = 0;
  std::vector<SpeakerTurn> turns;
  bool from_sortformer = false;
};

// Takes the slot's write lock, diarizes with throttled progress into `progress`, and fails with
// "cancelled" whatever the run gave when the token fired.
Result<ArmResult> diarize_arm(std::optional<std::uint32_t> max_speakers, std::shared_ptr<ProgressShare> progress,
                              std::shared_ptr<const std::vector<float>> samples, DiarizerSlot& slot,
                              const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::pipeline::diarization
