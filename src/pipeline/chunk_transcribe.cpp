#include "pipeline/chunk_transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
                                    std::optional<std::int32_t> threads, bool background, const EngineProfile& profile) {
  const std::span<const float> slice = samples_of(samples, start, end);
  if (slice.empty()) {
    // Nothing to hear: no segments, and the language stays what the job already expects.
    const std::string language =
        profile.carry_language ? stt::whisper::incumbent_language(hints).value_or("auto") : std::string("auto");
    return ChunkResult{{}, language};
  }
  stt::SttTranscript t =
      TRY(lease.stt().transcribe_resident(lease.model_id(), lease.model_path(), std::vector<float>(slice.begin(), slice.end()),
                                          hints, threads, hint, background));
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
  if (is_parakeet_model(model_id)) return EngineProfile{true, false, false};
  return EngineProfile{false, true, true};
}

bool recover_skipped_speech_enabled() { return stt::tuning::read_switch("TALVORA_RECOVER_SKIPPED_SPEECH", true); }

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
                                      const EngineProfile& profile) {
  ChunkResult result =
      TRY(decode_interval(lease, samples, chunk.start, chunk.end, hints, hint, threads, background, profile));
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
