#include "pipeline/chunk_transcribe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pipeline/chunk_windows.hpp"
#include "pipeline/voice_feed.hpp"
#include "pipeline/stt/hallucination_filter.hpp"
#include "pipeline/stt/whisper/decode.hpp"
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

namespace {

// The windows of one run, decoded in order. Holds what passes from window to window: the chunks
// done, the first part of a chunk cut across two windows, and (in the caller's `hints`) the language.
class WindowRun {
 public:
  WindowRun(const JobEngineLease& lease, const ChunkRun& run, stt::whisper::LanguageHints& hints)
      : lease_(lease), run_(run), hints_(hints), join_(run.profile.join_windows && join_chunk_windows_enabled()),
        recover_(run.profile.recover_skipped_openings && recover_skipped_speech_enabled()) {}

  bool joins() const { return join_; }
  std::vector<ChunkTranscript>& done() { return out_; }

  // The first part of a chunk cut across two windows, held until its second part is heard.
  struct OpenChunk {
    std::vector<stt::TranscribedChunk> segments;
    bool decode_alone = false;
  };

  // Where the run stands before a window, so that windows decoded from a plan that later audio
  // changed can be taken back.
  struct Mark {
    std::size_t done = 0;
    std::optional<OpenChunk> carried;
    stt::whisper::LanguageHints hints;
  };
  Mark mark() const { return Mark{out_.size(), carried_, hints_}; }
  void rewind(const Mark& m) {
    out_.resize(m.done);
    carried_ = m.carried;
    hints_ = m.hints;
  }

  // `total`: the chunk count the progress is told (an estimate while the chunks are still found).
  // `threads`: the window's thread count, instead of the run's.
  Status decode(const ChunkWindow& window, std::span<const AsrChunk> chunks, std::span<const VadSpan> speech,
                double total, std::optional<std::int32_t> threads) {
    if (run_.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    const double done = static_cast<double>(out_.size());
    const double count = static_cast<double>(
        std::count_if(window.pieces.begin(), window.pieces.end(), [](const WindowPiece& p) { return p.closes; }));
    const stt::DecodeWatch watch{[&](double fraction) { report(done + fraction * count, total); },
                                 [&] { return run_.cancel.is_cancelled(); }};

    const auto window_began = std::chrono::steady_clock::now();
    // Each chunk that ends in this window, with its result.
    std::vector<std::pair<std::size_t, ChunkResult>> results;
    if (!join_) {
      const std::size_t index = window.pieces.front().chunk;
      results.emplace_back(index, TRY(transcribe_chunks(lease_, run_.samples, chunks[index], speech, hints_, run_.hint,
                                                        threads, run_.background, run_.profile, watch)));
    } else {
      std::vector<float> audio = window_samples(run_.samples, window);
      std::vector<std::vector<stt::TranscribedChunk>> per_piece(window.pieces.size());
      std::string language;
      if (audio.empty()) {
        // Nothing to hear: no segments, and the language stays what the job already expects.
        language = stt::whisper::incumbent_language(hints_).value_or("auto");
      } else {
        stt::SttTranscript t = TRY(lease_.stt().transcribe_resident(lease_.model_id(), lease_.model_path(),
                                                                     std::move(audio), hints_, threads, run_.hint,
                                                                     run_.background, watch));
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
        const AsrChunk& chunk = chunks[piece.chunk];
        std::vector<stt::TranscribedChunk> segments;
        bool decode_alone = alone[p];
        if (!piece.opens && carried_) {
          segments = std::move(carried_->segments);
          decode_alone = decode_alone || carried_->decode_alone;
          carried_.reset();
        }
        for (auto& segment : per_piece[p]) segments.push_back(std::move(segment));
        if (!piece.closes) {
          carried_ = OpenChunk{std::move(segments), decode_alone};
          continue;
        }
        if (decode_alone) {
          const stt::DecodeWatch stop_only{{}, [&] { return run_.cancel.is_cancelled(); }};
          results.emplace_back(piece.chunk, TRY(transcribe_chunks(lease_, run_.samples, chunk, speech, hints_,
                                                                  run_.hint, threads, run_.background,
                                                                  run_.profile, stop_only)));
          continue;
        }
        ChunkResult result{std::move(segments), language};
        if (recover_)
          TRY(recover_skipped_opening(lease_, run_.samples, chunk, speech, hints_, run_.hint, threads,
                                      run_.background, run_.profile, result));
        results.emplace_back(piece.chunk, std::move(result));
      }
    }

    TLOG_DEBUG(kChunkTarget, "recognition window done", {"start_s", window.pieces.front().source_start},
               {"length_s", window.length}, {"n_pieces", window.pieces.size()},
               {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - window_began).count()});
    for (auto& [index, result] : results) {
      out_.push_back(assemble_chunk_transcript(std::move(result), chunks[index], run_.profile, hints_));
      report(static_cast<double>(out_.size()), total);
      // Looked at after every chunk, so a stop between the chunks of one window ends the run there.
      if (run_.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    }
    return {};
  }

 private:
  // The figure only rises: a window's decode reports up to its last chunk before the chunks are
  // handed out one by one.
  void report(double done, double total) {
    if (!run_.progress) return;
    const double fraction = total > 0.0 ? std::min(done / total, 1.0) : 1.0;
    if (!(fraction > shown_)) return;
    shown_ = fraction;
    run_.progress(fraction);
  }

  const JobEngineLease& lease_;
  const ChunkRun& run_;
  stt::whisper::LanguageHints& hints_;
  const bool join_;
  const bool recover_;
  std::optional<OpenChunk> carried_;
  std::vector<ChunkTranscript> out_;
  double shown_ = -1.0;
};

}  // namespace

std::optional<std::int32_t> threads_beside_scan(std::optional<std::int32_t> threads) {
  return std::max(stt::whisper::decode_thread_count(threads) - 1, 1);
}

namespace {

// The chunks found while the voice detector still scans: each pass plans the windows from what it
// has heard and decodes those that are settled. Each pass (the last one plans the whole recording)
// checks the windows decoded so far against its plan; from the first that differs (which the
// settle rule should never let happen) the run goes back and decodes again.
Result<std::vector<ChunkTranscript>> run_from_feed(WindowRun& windows, const ChunkRun& run, VoiceFeed::Heard& heard) {
  const double max_window = windows.joins() ? kMaxWindowSeconds : 0.0;
  const double pad = vad_pad_seconds();
  std::vector<ChunkWindow> decoded;
  std::vector<std::vector<AsrChunk>> decoded_chunks;  // the chunks each decoded window holds
  std::vector<WindowRun::Mark> marks;
  auto stopped = [&] { return run.cancel.is_cancelled(); };
  auto chunks_of = [](const ChunkWindow& window, std::span<const AsrChunk> chunks) {
    std::vector<AsrChunk> held;
    for (const WindowPiece& piece : window.pieces) held.push_back(chunks[piece.chunk]);
    return held;
  };
  for (;;) {
    heard = run.feed->wait_beyond(heard.probabilities.size(), stopped);
    if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    if (heard.error) return err(*heard.error);
    VoicePlan plan = plan_voice(heard.probabilities, run.duration_s, pad, max_window, run.samples);
    std::size_t same = 0;
    while (same < decoded.size() && same < plan.windows.size() && decoded[same] == plan.windows[same] &&
           decoded_chunks[same] == chunks_of(plan.windows[same], plan.chunks))
      ++same;
    if (same < decoded.size()) {
      TLOG_WARN(kChunkTarget, "recognition windows changed as the voice detector heard more; decoding them again",
                {"window", same}, {"decoded", decoded.size()});
      windows.rewind(marks[same]);
      decoded.resize(same);
      decoded_chunks.resize(same);
    }
    const std::size_t settled = settled_windows(plan, heard.seconds(), heard.finished, run.settle_horizon_s);
    // Until the scan ends the chunk count is a guess from the share of the recording heard.
    double total = static_cast<double>(plan.chunks.size());
    if (!heard.finished && heard.seconds() > 0.0)
      total = std::max(total, total * run.duration_s / heard.seconds());
    for (std::size_t w = decoded.size(); w < settled; ++w) {
      marks.resize(w + 1);
      marks[w] = windows.mark();
      TRY(windows.decode(plan.windows[w], plan.chunks, plan.speech, total,
                         run.feed->finished() ? run.threads : threads_beside_scan(run.threads)));
      decoded.push_back(plan.windows[w]);
      decoded_chunks.resize(w + 1);
      decoded_chunks[w] = chunks_of(plan.windows[w], plan.chunks);
    }
    if (heard.finished) return std::move(windows.done());
  }
}

}  // namespace

Result<std::vector<ChunkTranscript>> transcribe_chunk_run(const JobEngineLease& lease, const ChunkRun& run,
                                                          stt::whisper::LanguageHints& hints) {
  WindowRun windows(lease, run, hints);
  if (run.feed) {
    VoiceFeed::Heard heard;
    return run_from_feed(windows, run, heard);
  }
  // Without joining every chunk has a window of its own.
  const std::vector<ChunkWindow> plan =
      plan_chunk_windows(run.chunks, windows.joins() ? kMaxWindowSeconds : 0.0, run.speech_spans, run.samples);
  for (const ChunkWindow& window : plan)
    TRY(windows.decode(window, run.chunks, run.speech_spans, static_cast<double>(run.chunks.size()), run.threads));
  return std::move(windows.done());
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
