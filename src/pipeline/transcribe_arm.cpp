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

std::uint32_t arm_percent(double done, std::size_t total) {
  if (total == 0) return 10000;
  const double fraction = std::min(done / static_cast<double>(total) * 100.0, 100.0);
  return static_cast<std::uint32_t>(std::floor(fraction * 100.0));
}

std::optional<std::uint32_t> arm_thread_budget(std::optional<std::uint32_t> threads, bool diarizing) {
  if (!diarizing) return threads;
  // A job without a count would decode on every core, and whisper's threads wait for each other by
  // spinning: beside the diarizer's threads they fall behind the sequential path. The default is cut
  // like a named count.
  const std::uint32_t t = threads ? std::max<std::uint32_t>(*threads, 1)
                                  : static_cast<std::uint32_t>(stt::whisper::decode_thread_count(std::nullopt));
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

  ChunkRun run;
  run.samples = samples;
  run.chunks = in.chunks;
  run.speech_spans = in.speech_spans;
  run.feed = in.feed;
  run.duration_s = in.duration_s;
  run.hint = in.hint;
  run.threads = in.threads;
  run.background = in.background;
  run.profile = in.profile;
  run.cancel = in.cancel;
  std::uint32_t shown = 0;
  run.progress = [&](double fraction) {
    if (!in.progress) return;
    const std::uint32_t percent = arm_percent(fraction, 1);
    // Reports inside a window that do not move the hundredths are not worth an event.
    if (percent <= shown) return;
    shown = percent;
    store_and_emit(*in.progress, percent);
  };
  out.chunks = TRY(transcribe_chunk_run(lease, run, hints));
  for (auto& transcript : out.chunks) transcript.asr_chunk.speaker.reset();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.elapsed_ms = elapsed.count() > 0
                       ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                       : 0;
  return out;
}

}  // namespace talvora_offline_lib::pipeline
