/*
 * Turns audio samples into speaker turns, either through the Sortformer engine or through a
 * windowed path of segmentation, embedding and clustering. diarize_with_backend picks the path
 * from what the backend holds, and diarize_arm wraps it for the parallel path with the slot's
 * lock, combined progress and cancellation. The progress callback doubles as the stop signal: its
 * answer is passed to the Sortformer engine and checked after each embedded run, while the fixed
 * marks such as 0 and 99 ignore it.
 */
#include "pipeline/diarization/arm.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <set>

#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/progress.hpp"
#include "pipeline/diarization/pyannote/clustering.hpp"
#include "pipeline/diarization/pyannote/embedding.hpp"
#include "pipeline/diarization/pyannote/segmentation.hpp"
#include "pipeline/diarization/sortformer/engine.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "pipeline/diarization/windowed.hpp"
#include "pipeline/progress_share.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {

// Same wording as kNoBackendError, which the inline path gives for an empty slot; the two paths
// report this case alike only while both texts match.
constexpr std::string_view kNoBackendText =
    "diarization: no backend available (Sortformer unavailable and legacy pyannote-segmentation-3.0/wespeaker-resnet34 "
    "not downloaded)";

// Counts distinct ids instead of trusting the highest one, so gaps do no harm: speakers 0, 2, 0
// give 2.
std::size_t distinct_speakers(const std::vector<SpeakerTurn>& turns) {
  std::set<std::int32_t> ids;
  for (const auto& t : turns) ids.insert(t.speaker);
  return ids.size();
}

Result<Diarized> diarize_sortformer(sortformer::SortformerEngine& engine, std::span<const float> samples,
                                    const DiarizeReport& report) {
  (void)report(0.0);
  // The report's answer goes back to the engine. Raising total to at least 1 avoids a division by
  // zero; 3 of 12 chunks reports 25.
  const sortformer::ChunkProgress on_chunk = [&](std::uint64_t done, std::uint64_t total) {
    return report(100.0 * static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
  };
  auto runs = TRY_CTX(sortformer::sortformer_diarize(engine, samples, on_chunk), "sortformer diarize");
  Diarized out{.turns = pyannote::runs_to_turns(std::span<const SampleRun>(runs)), .from_sortformer = true};
  (void)report(99.0);
  return out;
}

Result<Diarized> diarize_windowed(DiarizationBackend& backend, std::span<const float> samples,
                                  std::optional<std::uint32_t> max_speakers, const DiarizeReport& report) {
  const std::uint64_t n = samples.size();
  const auto starts = pyannote::window_starts(n);
  const std::uint64_t windows = starts.size();
  const std::vector<float> logits = TRY(segmentation_logits(*backend.segmentation, samples, starts, report));
  TLOG_DEBUG(kDiarizeLogTarget, "segmentation forward pass complete", {"n_samples", n}, {"n_windows", windows},
             {"n_frames", kSegmentationFrames});

  // The segmentation model numbers speakers separately in each window, so the activity is aligned
  // in place before the windows are merged; merging first could put different people in one
  // column.
  auto activity = TRY(pyannote::powerset_to_multilabel(logits));
  (void)pyannote::align_window_speakers(activity, windows);
  const auto grid = pyannote::merge_window_activity(activity, windows);
  const TailFiltered runs = filter_tail_runs(pyannote::extract_speaker_runs(grid), n);
  if (runs.dropped > 0) {
    TLOG_WARN(kDiarizeLogTarget, "diarize: dropped phantom runs falling entirely in the seg-window's zero-padded tail",
              {"n_dropped", runs.dropped}, {"audio_end_s", static_cast<double>(n) / double(kSampleRate)});
  }
  TLOG_DEBUG(kDiarizeLogTarget, "diarize: extracted speaker runs", {"n_windows", windows},
             {"total_frames", grid.size() / 3}, {"n_runs", runs.kept.size()});
  // Silence is a success with no turns, not an error.
  if (runs.kept.empty()) return Diarized{};

  // These two lists grow together, so entry i of one belongs to entry i of the other. A skipped
  // run is in neither, which is why assemble_turns gets `embedded` and not runs.kept.
  std::vector<pyannote::SpeakerRun> embedded;
  std::vector<std::vector<float>> embeddings;
  const std::size_t total = runs.kept.size();
  for (std::size_t k = 0; k < total; ++k) {
    const auto& run = runs.kept[k];
    if (const auto slice = embedding_slice(run, n)) {
      // The slice is a begin and an exclusive end, while subspan wants a length. A failed
      // embedding ends the whole diarization, unlike a run that is too short.
      embeddings.push_back(TRY(pyannote::speaker_embedding(
          backend.fbank, *backend.embedding, samples.subspan(slice->first, slice->second - slice->first))));
      embedded.push_back(run);
    } else {
      TLOG_WARN(kDiarizeLogTarget, "diarize: skipped a run the audio is too short to describe", {"n_samples", n});
    }
    // Embedding covers 80 to 98 percent, and skipped runs count too: with 4 runs the reports are
    // 84.5, 89, 93.5 and 98.
    if (!report(80.0 + 18.0 * static_cast<double>(k + 1) / static_cast<double>(total)))
      return err(fmt::format("diarization stopped after embedding {} of {}", k + 1, total));
  }

  // The list can be empty here when every kept run was too short to embed.
  const std::vector<std::int32_t> labels = pyannote::cluster_or_enumerate(embeddings, max_speakers);
  (void)report(98.0);
  Diarized out{.turns = assemble_turns(embedded, labels), .from_sortformer = false};
  TLOG_INFO(kDiarizeLogTarget, "diarize: done", {"n_segments", out.turns.size()},
            {"n_speakers", distinct_speakers(out.turns)});
  return out;
}

}  // namespace

// Sortformer wins when it is loaded, and max_speakers then has no effect. The windowed path needs
// both sessions; one alone gives the no-backend error.
Result<Diarized> diarize_with_backend(DiarizationBackend& backend, std::span<const float> samples,
                                      std::optional<std::uint32_t> max_speakers, const DiarizeReport& report) {
  if (backend.sortformer) return diarize_sortformer(*backend.sortformer, samples, report);
  if (backend.segmentation && backend.embedding) return diarize_windowed(backend, samples, max_speakers, report);
  return err(std::string(kNoBackendText));
}

Result<ArmResult> diarize_arm(std::optional<std::uint32_t> max_speakers, std::shared_ptr<ProgressShare> progress,
                              std::shared_ptr<const std::vector<float>> samples, DiarizerSlot& slot,
                              const util::runtime::CancellationToken& cancel) {
  progress->diarize.store(0, std::memory_order_relaxed);
  emit_combined_progress(*progress);
  // Taken before the lock is requested, so elapsed_ms includes the wait for the slot.
  const auto started = std::chrono::steady_clock::now();

  // Starts as the error, so an empty slot needs no branch of its own.
  Result<Diarized> outcome = err(std::string(kNoBackendText));
  {
    // The lock is held through the run and the cancellation check, then released before the result
    // is built and logged.
    auto held = slot.write();
    if (*held) {
      DiarizeProgress sink(progress, cancel);
      // Refers to `sink` on this stack frame, so the callback must not be kept beyond this block.
      const DiarizeReport report = [&sink](double percent) { return report_diarize_progress(sink, percent); };
      outcome = diarize_with_backend(**held, *samples, max_speakers, report);
    }
    // Whatever the run gave, a cancelled job gets nothing from it.
    if (cancel.is_cancelled()) return err(std::string("cancelled"));
  }
  if (!outcome) return err(std::move(outcome).error());

  const auto elapsed = std::chrono::steady_clock::now() - started;
  ArmResult result{
      .elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      .turns = std::move(outcome->turns),
      .from_sortformer = outcome->from_sortformer};
  // Reached on success only; after an error the share keeps the last value stored during the run.
  progress->diarize.store(10000, std::memory_order_relaxed);
  emit_combined_progress(*progress);
  TLOG_INFO(kDiarizeLogTarget, "parallel diarize arm done", {"n_segments", result.turns.size()},
            {"n_speakers", distinct_speakers(result.turns)}, {"elapsed_ms", result.elapsed_ms});
  return result;
}

}  // namespace talvora_offline_lib::pipeline::diarization
