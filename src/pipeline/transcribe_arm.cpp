#include "pipeline/transcribe_arm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pipeline/stt/whisper/decode.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

void store_and_emit(ProgressShare& share, std::uint32_t percent) {
  share.transcribe.store(percent, std::memory_order_relaxed);
  emit_combined_progress(share);
}

}  // namespace

std::uint32_t arm_percent(std::size_t done, std::size_t total) {
  if (total == 0) return 10000;
  const double fraction = std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0);
  return static_cast<std::uint32_t>(std::floor(fraction * 100.0));
}

std::optional<std::uint32_t> arm_thread_budget(std::optional<std::uint32_t> threads, bool diarizing) {
  if (!diarizing || !threads) return threads;
  const std::uint32_t t = std::max<std::uint32_t>(*threads, 1);
  const std::uint32_t given_away = std::max<std::uint32_t>(t / 3, 1);
  return t > given_away ? t - given_away : 1;
}

diarization::ArmResult empty_diarize_task() { return diarization::ArmResult{}; }

Result<TranscribeArmResult> transcribe_arm(const JobEngineLease& lease, TranscribeArmInput in) {
  if (in.progress) store_and_emit(*in.progress, 0);
  const auto started = std::chrono::steady_clock::now();

  TranscribeArmResult out;
  out.chunks.reserve(in.chunks.size());
  stt::whisper::LanguageHints hints;
  hints.picked = stt::parse_language_option(in.language.value_or(""));
  static const std::vector<float> kNoSamples;
  const std::vector<float>& samples = in.samples ? *in.samples : kNoSamples;

  for (std::size_t i = 0; i < in.chunks.size(); ++i) {
    if (in.cancel.is_cancelled()) return err("cancelled");
    ChunkResult result = TRY(transcribe_chunks(lease, samples, in.chunks[i], in.speech_spans, hints, in.hint,
                                               in.threads, in.background, in.profile));
    ChunkTranscript transcript = assemble_chunk_transcript(std::move(result), in.chunks[i], in.profile, hints);
    transcript.asr_chunk.speaker.reset();
    out.chunks.push_back(std::move(transcript));
    if (in.progress) store_and_emit(*in.progress, arm_percent(i + 1, in.chunks.size()));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.elapsed_ms = elapsed.count() > 0
                       ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                       : 0;
  return out;
}

}  // namespace talvora_offline_lib::pipeline
