#pragma once
// The recognition side of the parallel file path: the job's chunks through the resident engine one
// after the other, its share of the combined progress figure, the thread count it gets while
// diarization runs beside it, and the stand-in task used when no diarization runs.
//
//   auto threads = arm_thread_budget(job.whisper_threads, diarizing);
//   auto out = TRY(transcribe_arm(engine.lease, TranscribeArmInput{...}));
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/diarization/arm.hpp"
#include "pipeline/progress_share.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/vad.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

struct TranscribeArmInput {
  stt::DecodeHint hint;
  std::vector<AsrChunk> chunks;        // in time order
  std::vector<VadSpan> speech_spans;   // unwidened
  // Instead of `chunks` and `speech_spans`: the voice detector's scan as it goes (ChunkRun::feed).
  std::shared_ptr<const VoiceFeed> feed;
  double duration_s = 0.0;
  std::optional<std::string> language;  // the job's; none, "" or "auto": detect
  std::optional<std::int32_t> threads;  // already cut by arm_thread_budget
  EngineProfile profile;
  std::shared_ptr<ProgressShare> progress;
  std::shared_ptr<const std::vector<float>> samples;  // shared with the diarization arm, never copied
  util::runtime::CancellationToken cancel;
  bool background = false;  // performance mode "maxresponsiveness"
};

struct [[nodiscard]] TranscribeArmResult {
  std::uint64_t elapsed_ms = 0;
  std::vector<ChunkTranscript> chunks;  // one per chunk, in chunk order
};

// Recognises the chunks in order, storing its percent in the share as it rises (inside a window as
// the engine reports, and after each chunk) and emitting the combined figure. The token is asked
// inside every decode and after every chunk. `lease` must outlive
// the call. Errors: "cancelled" (what was gathered is dropped), the engine's texts unchanged.
Result<TranscribeArmResult> transcribe_arm(const JobEngineLease& lease, TranscribeArmInput in);

// What the diarization side yields when no diarizer runs: no turns, 0 ms, not from Sortformer.
diarization::ArmResult empty_diarize_task();

// The arm's percent after `done` of `total` chunks (a share of a chunk counts), in hundredths:
// floor(min(done/total, 1) × 10000).
std::uint32_t arm_percent(double done, std::size_t total);

// The thread count recognition decodes with. Beside a diarization arm a third of the job's count
// (at least one) goes to diarization: max(T − max(T / 3, 1), 1) with T = max(t, 1), or T = the
// decode's default count when the job names none. Without diarization the job's value passes
// unchanged.
std::optional<std::uint32_t> arm_thread_budget(std::optional<std::uint32_t> threads, bool diarizing);

}  // namespace talvora_offline_lib::pipeline
