#include "pipeline/stt/hallucination_filter.hpp"

#include <array>
#include <cmath>

#include "pipeline/stt/tuning.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::hallucination_filter";
constexpr double kDefaultGate = 0.6;

// Closing lines and subtitle credits from the subtitle corpora whisper was trained on; it emits them
// over silence and music.
constexpr std::array<std::string_view, 7> kPhrases = {
    "thank you for watching",
    "thanks for watching",
    "bedankt voor het kijken",
    "tv gelderland",
    "subtitles by the amara org community",
    "ondertiteling door de amara org gemeenschap",
    "ondertiteld door de amara org gemeenschap",
};

bool is_known_phrase(std::string_view normalized) {
  for (auto phrase : kPhrases)
    if (normalized == phrase) return true;
  return false;
}

// Keeps a matching chunk only when the mean confidence of its words reaches the gate; a chunk with
// nothing to measure is dropped.
bool confident_enough(const TranscribedChunk& chunk, double gate) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const Word& w : chunk.words) {
    if (!w.confidence) continue;
    sum += *w.confidence;
    ++n;
  }
  if (n == 0) return false;
  return sum / static_cast<double>(n) >= gate;  // NaN compares false: dropped
}

}  // namespace

std::string normalize_for_hallucination_match(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    const util::text::Decoded d = util::text::first_code_point(input);
    input.remove_prefix(d.len);
    if (util::text::is_alphanumeric(d.cp)) {
      util::text::append_lower(out, d.cp);
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return std::string(util::text::trim(out));
}

std::vector<TranscribedChunk> hallucination_filter(std::vector<TranscribedChunk> chunks) {
  if (!tuning::read_switch("TALVORA_HALLUCINATION_FILTER", true)) return chunks;
  const double gate = tuning::read_f64("TALVORA_HALLUCINATION_CONF").value_or(kDefaultGate);

  std::vector<TranscribedChunk> kept;
  kept.reserve(chunks.size());
  std::size_t dropped = 0;
  for (TranscribedChunk& chunk : chunks) {
    if (!is_known_phrase(normalize_for_hallucination_match(chunk.text)) || confident_enough(chunk, gate)) {
      kept.push_back(std::move(chunk));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0)
    TLOG_INFO(kLogTarget, "hallucination_filter dropped segment(s)", {"dropped", dropped}, {"gate", gate});
  return kept;
}

}  // namespace talvora_offline_lib::pipeline::stt
