/*
 * Averages word confidence over a finished Parakeet transcript, settles on one language for the
 * whole job and rewrites the chunks in place. The mean returned by the first step is meant for the
 * second, which logs it and may send a notice; an empty mean makes that second step do nothing.
 */
#include "pipeline/postprocess.hpp"

#include "pipeline/progress.hpp"
#include "pipeline/text_rules.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "vocabulary/language.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kPostTarget = "talvora_offline_lib::pipeline::postprocess";

// An explicit option wins without a look at the text. With "auto" or no option, all chunk texts
// are joined so that detection sees the whole job; the result is "" when nothing is detected.
std::string job_language(const std::vector<ChunkTranscript>& chunks, const std::optional<std::string>& option) {
  if (option && *option != "auto") return *option;
  std::string joined;
  for (const auto& chunk : chunks) {
    if (!joined.empty()) joined += ' ';
    joined += chunk.text;
  }
  return vocabulary::detect_text_language(joined).value_or("");
}

}  // namespace

std::string unsupported_language_notice() {
  return "This recording is probably in a language Vizudavo Vurer does not support, so the transcript is likely "
         "wrong. Choose \"Transcribe again with Whisper\" from its menu in the Library.";
}

std::optional<double> postprocess_chunks(bool is_parakeet, std::vector<ChunkTranscript>& chunks, bool verbatim,
                                         const std::optional<std::string>& language_option) {
  if (!is_parakeet) return std::nullopt;

  // Taken before fillers are stripped, so their confidences count too. Words without one are
  // skipped: 0.9, 0.5 and a word with none give 1.4 / 2 = 0.7.
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& chunk : chunks)
    for (const auto& segment : chunk.segments)
      for (const auto& w : segment.words)
        if (w.confidence) {
          sum += *w.confidence;
          ++count;
        }
  const std::optional<double> mean = count > 0 ? std::optional(sum / static_cast<double>(count)) : std::nullopt;

  const std::string language = job_language(chunks, language_option);
  for (ChunkTranscript& chunk : chunks) {
    if (!verbatim) {
      // Text and words are rebuilt from the stripped segments, so the three stay in step.
      chunk.segments = strip_filler_words(std::move(chunk.segments), language);
      chunk.text.clear();
      chunk.words.clear();
      for (const auto& segment : chunk.segments) {
        append_with_space(chunk.text, util::text::trim(segment.text));
        chunk.words.insert(chunk.words.end(), segment.words.begin(), segment.words.end());
      }
    }
    // A chunk left without words keeps its earlier bounds, as front() and back() need a non-empty
    // list.
    if (!chunk.words.empty()) {
      chunk.asr_chunk.start = chunk.words.front().start;
      chunk.asr_chunk.end = chunk.words.back().end;
    }
    chunk.language = language;
  }
  return mean;
}

void warn_unsupported_language(app::EventSink& events, std::optional<double> mean_confidence,
                               const std::optional<std::string>& job_id) {
  if (!mean_confidence) return;
  TLOG_INFO(kPostTarget, "mean word confidence of the transcript", {"confidence", *mean_confidence});
  // The comparison is strict: 0.7 brings the notice, exactly 0.75 does not.
  if (*mean_confidence < kLowConfidence) emit_notice(events, unsupported_language_notice(), job_id);
}

}  // namespace talvora_offline_lib::pipeline
