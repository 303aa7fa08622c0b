#include "pipeline/chunk_transcribe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pipeline/chunk_windows.hpp"
#include "pipeline/stt/hallucination_filter.hpp"
#include "util/text.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/text_rules.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kChunkTarget = "talvora_offline_lib::pipeline::chunk_transcribe";
constexpr double kRate = 16000.0;
constexpr double kMinHeardSeconds = 1.0;

void shift(std::vector<stt::TranscribedChunk>& segments, double offset) {
  for (auto& segment : segments) {
    segment.start += offset;
    segment.end += offset;
    for (auto& w : segment.words) {
      w.start += offset;
      w.end += offset;
    }
  }
}

std::string joined_text(const std::vector<stt::TranscribedChunk>& segments) {
  std::string text;
  for (const auto& segment : segments) append_with_space(text, util::text::trim(segment.text));
  return text;
}

double sort_key(const stt::TranscribedChunk& segment) {
  if (segment.words.empty()) return segment.start;
  double key = segment.words.front().start;
  for (const auto& w : segment.words) key = std::min(key, w.start);
  return key;
}

Result<ChunkResult> decode_interval(const JobEngineLease& lease, std::span<const float> samples, double start,
                                    double end, const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                    std::optional<std::int32_t> threads, bool background, const EngineProfile& profile,
                                    const stt::DecodeWatch& watch = {}) {
  const std::span<const float> slice = samples_of(samples, start, end);
  if (slice.empty()) {
    // Nothing to hear: no segments, and the language stays what the job already expects.
    const std::string language =
        profile.carry_language ? stt::whisper::incumbent_language(hints).value_or("auto") : std::string("auto");
    return ChunkResult{{}, language};
  }
  stt::SttTranscript t =
      TRY(lease.stt().transcribe_resident(lease.model_id(), lease.model_path(), std::vector<float>(slice.begin(), slice.end()),
                                          hints, threads, hint, background, watch));
  shift(t.chunks, start);
  return ChunkResult{std::move(t.chunks), std::move(t.language)};
}

// Whisper sometimes starts writing only seconds into a chunk although VAD heard speech before the
// first word. The opening is decoded on its own, and what it adds that the first pass did not
// already say is merged in.
Result<void> recover_skipped_opening(const JobEngineLease& lease, std::span<const float> samples,
                                     const AsrChunk& chunk, std::span<const VadSpan> speech_spans,
                                     const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                     std::optional<std::int32_t> threads, bool background,
                                     const EngineProfile& profile, ChunkResult& first) {
  std::optional<double> first_word;
  for (const auto& segment : first.segments)
    for (const auto& w : segment.words) first_word = first_word ? std::min(*first_word, w.start) : w.start;
  if (!first_word) return {};
  const double window_start = chunk.start;
  const double window_end = std::min(*first_word, chunk.end);
  if (!(window_end - window_start > 0.0)) return {};

  double heard = 0.0;
  for (const VadSpan& span : speech_spans)
    heard += std::max(0.0, std::min(span.end, window_end) - std::max(span.start, window_start));
  if (heard < kMinHeardSeconds) return {};

  stt::whisper::LanguageHints again = hints;
  again.previous = first.language;
  ChunkResult opening = TRY(decode_interval(lease, samples, window_start, window_end, again, hint, threads, background,
                                            profile));

  const std::string reference = stt::normalize_for_hallucination_match(joined_text(first.segments));
  std::vector<stt::TranscribedChunk> kept;
  for (auto& segment : opening.segments) {
    const std::string normalized = stt::normalize_for_hallucination_match(segment.text);
    if (normalized.empty() || reference.find(normalized) != std::string::npos) continue;
    kept.push_back(std::move(segment));
  }
  if (kept.empty()) return {};
  TLOG_INFO(kChunkTarget, "re-decoded an opening the first pass skipped", {"chunk_start_s", chunk.start},
            {"chunk_end_s", chunk.end}, {"span_start_s", window_start}, {"span_end_s", window_end},
            {"n_segments", kept.size()});
  for (auto& segment : kept) first.segments.push_back(std::move(segment));
  std::stable_sort(first.segments.begin(), first.segments.end(),
                   [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  return {};
}

}  // namespace

bool is_parakeet_model(std::string_view model_id) {
  return model_id.size() >= 9 && model_id.starts_with("parakeet-");
}

EngineProfile engine_profile_for(std::string_view model_id) {
  if (is_parakeet_model(model_id)) return EngineProfile{true, false, false, false};
  return EngineProfile{false, true, true, true};
}

bool recover_skipped_speech_enabled() { return stt::tuning::read_switch("TALVORA_RECOVER_SKIPPED_SPEECH", true); }

bool join_chunk_windows_enabled() { return stt::tuning::read_switch("TALVORA_JOIN_CHUNKS", true); }

Result<std::vector<ChunkTranscript>> transcribe_chunk_run(const JobEngineLease& lease, const ChunkRun& run,
                                                          stt::whisper::LanguageHints& hints) {
  const bool join = run.profile.join_windows && join_chunk_windows_enabled();
  // Without joining every chunk has a window of its own.
  const std::vector<ChunkWindow> windows =
      plan_chunk_windows(run.chunks, join ? kMaxWindowSeconds : 0.0, run.speech_spans);
  const bool recover = run.profile.recover_skipped_openings && recover_skipped_speech_enabled();
  // The figure only rises: a window's decode reports up to its last chunk before the chunks are
  // handed out one by one.
  double shown = -1.0;
  auto report = [&](double done) {
    if (!run.progress || !(done > shown)) return;
    shown = done;
    run.progress(done);
  };

  // The first part of a chunk cut across two windows, held until its second part is heard.
  struct OpenChunk {
    std::vector<stt::TranscribedChunk> segments;
    bool decode_alone = false;
  };
  std::optional<OpenChunk> carried;

  std::vector<ChunkTranscript> out;
  out.reserve(run.chunks.size());
  for (const ChunkWindow& window : windows) {
    if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    const double done = static_cast<double>(out.size());
    const double count = static_cast<double>(
        std::count_if(window.pieces.begin(), window.pieces.end(), [](const WindowPiece& p) { return p.closes; }));
    const stt::DecodeWatch watch{[&](double fraction) { report(done + fraction * count); },
                                 [&] { return run.cancel.is_cancelled(); }};

    const auto window_began = std::chrono::steady_clock::now();
    // Each chunk that ends in this window, with its result.
    std::vector<std::pair<std::size_t, ChunkResult>> results;
    if (!join) {
      const std::size_t index = window.pieces.front().chunk;
      results.emplace_back(index, TRY(transcribe_chunks(lease, run.samples, run.chunks[index], run.speech_spans, hints,
                                                        run.hint, run.threads, run.background, run.profile, watch)));
    } else {
      std::vector<float> audio = window_samples(run.samples, window);
      std::vector<std::vector<stt::TranscribedChunk>> per_piece(window.pieces.size());
      std::string language;
      if (audio.empty()) {
        // Nothing to hear: no segments, and the language stays what the job already expects.
        language = stt::whisper::incumbent_language(hints).value_or("auto");
      } else {
        stt::SttTranscript t = TRY(lease.stt().transcribe_resident(lease.model_id(), lease.model_path(),
                                                                    std::move(audio), hints, run.threads, run.hint,
                                                                    run.background, watch));
        per_piece = split_window_segments(std::move(t.chunks), window);
        language = std::move(t.language);
      }
      const std::vector<bool> alone = pieces_reading_alike(per_piece);
      if (std::find(alone.begin(), alone.end(), true) != alone.end())
        TLOG_INFO(kChunkTarget, "pieces of one window read the same; decoding them on their own",
                  {"window_start_s", window.pieces.front().source_start}, {"n_pieces", window.pieces.size()},
                  {"n_alone", static_cast<std::size_t>(std::count(alone.begin(), alone.end(), true))});
      for (std::size_t p = 0; p < window.pieces.size(); ++p) {
        const WindowPiece& piece = window.pieces[p];
        const AsrChunk& chunk = run.chunks[piece.chunk];
        std::vector<stt::TranscribedChunk> segments;
        bool decode_alone = alone[p];
        if (!piece.opens && carried) {
          segments = std::move(carried->segments);
          decode_alone = decode_alone || carried->decode_alone;
          carried.reset();
        }
        for (auto& segment : per_piece[p]) segments.push_back(std::move(segment));
        if (!piece.closes) {
          carried = OpenChunk{std::move(segments), decode_alone};
          continue;
        }
        if (decode_alone) {
          const stt::DecodeWatch stop_only{{}, [&] { return run.cancel.is_cancelled(); }};
          results.emplace_back(piece.chunk, TRY(transcribe_chunks(lease, run.samples, chunk, run.speech_spans, hints,
                                                                  run.hint, run.threads, run.background, run.profile,
                                                                  stop_only)));
          continue;
        }
        ChunkResult result{std::move(segments), language};
        if (recover)
          TRY(recover_skipped_opening(lease, run.samples, chunk, run.speech_spans, hints, run.hint, run.threads,
                                      run.background, run.profile, result));
        results.emplace_back(piece.chunk, std::move(result));
      }
    }

    TLOG_DEBUG(kChunkTarget, "recognition window done", {"start_s", window.pieces.front().source_start},
               {"length_s", window.length}, {"n_pieces", window.pieces.size()},
               {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - window_began).count()});
    for (auto& [index, result] : results) {
      out.push_back(assemble_chunk_transcript(std::move(result), run.chunks[index], run.profile, hints));
      report(static_cast<double>(out.size()));
      // Looked at after every chunk, so a stop between the chunks of one window ends the run there.
      if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    }
  }
  return out;
}

Result<AcquiredEngine> acquire_job_engine(const std::shared_ptr<stt::SttState>& stt, const std::string& model_id,
                                          const std::filesystem::path& model_path, std::uint32_t threads) {
  stt::SttState::JobEngineLease hold = stt->hold_engine(model_id, model_path);
  // On failure `hold` goes out of scope here and takes the job's claim off the list again.
  const bool already_resident = TRY(stt->load_speech_model(std::max<std::uint32_t>(threads, 1), model_id, model_path));
  return AcquiredEngine{JobEngineLease(stt, model_id, model_path, std::move(hold)), already_resident};
}

std::span<const float> samples_of(std::span<const float> samples, double start, double end) {
  const double n = static_cast<double>(samples.size());
  auto index = [&](double v) -> std::size_t {
    if (!(v > 0.0)) return 0;
    if (v >= n) return samples.size();
    return static_cast<std::size_t>(v);
  };
  const std::size_t first = index(std::floor(start * kRate));
  const std::size_t last = index(std::ceil(end * kRate));
  if (first >= last) return {};
  return samples.subspan(first, last - first);
}

Result<ChunkResult> transcribe_chunks(const JobEngineLease& lease, std::span<const float> samples,
                                      const AsrChunk& chunk, std::span<const VadSpan> speech_spans,
                                      const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                      std::optional<std::int32_t> threads, bool background,
                                      const EngineProfile& profile, const stt::DecodeWatch& watch) {
  ChunkResult result =
      TRY(decode_interval(lease, samples, chunk.start, chunk.end, hints, hint, threads, background, profile, watch));
  if (profile.recover_skipped_openings && recover_skipped_speech_enabled())
    TRY(recover_skipped_opening(lease, samples, chunk, speech_spans, hints, hint, threads, background, profile,
                                result));
  return result;
}

ChunkTranscript assemble_chunk_transcript(ChunkResult result, const AsrChunk& chunk, const EngineProfile& profile,
                                          stt::whisper::LanguageHints& hints) {
  if (profile.carry_language) hints.previous = result.language;
  ChunkTranscript out;
  out.text = joined_text(result.segments);
  for (const auto& segment : result.segments) out.words.insert(out.words.end(), segment.words.begin(), segment.words.end());
  out.segments = std::move(result.segments);
  out.language = std::move(result.language);
  out.asr_chunk = chunk;
  return out;
}

}  // namespace talvora_offline_lib::pipeline
