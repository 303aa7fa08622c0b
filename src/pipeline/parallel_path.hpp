#pragma once
// The parallel file path: a job whose parallel flag is set is decoded, its speech found and cut into
// recognition chunks, and then recognised and diarized at the same time by two tasks reading one
// shared copy of the samples; afterwards speakers are attached per chunk and per word, and the
// transcript is stored like the sequential path's. Every stage is timed for the report.
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/diarization/arm.hpp"
#include "pipeline/fusion.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/speaker_turn.hpp"
#include "pipeline/transcribe_arm.hpp"

namespace talvora_offline_lib::pipeline {

// The success value of the parallel path. The run-report part is what the job run sees; the rest
// is the run's measurements and what it produced. A meeting recording handed on to the meeting
// path fills only the run-report part.
struct ParallelRunReport : RunReport {
  std::uint64_t decode_ms = 0;
  std::uint64_t vad_ms = 0;
  std::uint64_t chunk_ms = 0;
  std::uint64_t diarize_ms = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t fusion_ms = 0;
  double padded_speech_s = 0.0;
  std::size_t padded_spans = 0;
  std::size_t chunk_count = 0;
  std::size_t speaker_count = 0;  // distinct diarized speakers
  std::string text;               // all chunks' texts joined
  std::vector<ChunkTranscript> chunks;
  std::vector<SpeakerTurn> turns;
  std::vector<FusedPiece> fused;
  bool warm = false;  // the model was resident before the run
  bool parallel = true;
};

// Runs one job. A job without id runs every step and writes nothing. A document job goes the
// document path (document_path.hpp); a recording with a meeting side-car goes the meeting path.
// Errors: cancelled, "join db work: {}", the row, decode and VAD texts, "unknown model {}",
// "{} not downloaded (expected at {})", the engine's load text, "no speech detected",
// "diarize join: {}", the diarization arm's texts, "whisper join: {}", the recognition texts,
// "Vizudavo Vurer wrote nothing for this recording" (nothing written), the finishing step's texts. When both arms
// fail, the diarization side's error is the one returned.
RunResult<ParallelRunReport> run_parallel_path(RunContext& ctx, jobs::QueuedJob job);

struct ArmResults {
  diarization::ArmResult diarized;
  TranscribeArmResult recognised;
};

// Waits until both arms have ended, whatever the first one gave, then looks at the diarization side
// first. Errors: "diarize join: {}" / "whisper join: {}" for a task that threw or never ran, else the
// arm's own error; when both failed, the diarization side's.
Result<ArmResults> await_arms(std::future<Result<diarization::ArmResult>>& diarize,
                              std::future<Result<TranscribeArmResult>>& whisper);

}  // namespace talvora_offline_lib::pipeline
