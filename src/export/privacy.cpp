#include "export/privacy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "pii/code_splice.hpp"
#include "pii/registry.hpp"
#include "pii/sweep.hpp"
#include "transcript/word.hpp"
#include "util/file_name.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::export_ {
namespace {

// Seconds to whole milliseconds, halves away from zero, saturating.
std::int64_t to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

struct MsRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The time an occurrence covers: from the words it overlaps when they were located in the text,
// else spread evenly over the segment's time by its place in the text.
MsRange occurrence_time(const pii::PiiOccurrence& occ, const jobs::SegmentRow& segment,
                        const std::vector<pii::WordSpan>& spans) {
  if (occ.start >= occ.end) return {};
  const pii::WordSpan* first = nullptr;
  const pii::WordSpan* last = nullptr;
  for (const auto& span : spans) {
    if (!first && span.end > occ.start) first = &span;
    if (span.start < occ.end) last = &span;
  }
  if (first && last) {
    const MsRange r{to_ms(first->start_seconds), to_ms(last->end_seconds)};
    if (r.start <= r.end) return r;
  }
  if (segment.text.empty() || !(segment.start_seconds < segment.end_seconds)) return {};
  const double length = static_cast<double>(util::utf16_length(segment.text));
  const double span = segment.end_seconds - segment.start_seconds;
  return {to_ms(segment.start_seconds + static_cast<double>(occ.start) / length * span),
          to_ms(segment.start_seconds + static_cast<double>(occ.end) / length * span)};
}

bool has_non_blank(std::string_view s) {
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (!util::text::is_white_space(d.cp)) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(1, util::text::first_code_point(s).len));
    ++n;
  }
  return n;
}

class IndexSweep final : public PiiSweep {
 public:
  explicit IndexSweep(pii::SweepIndex index) : index_(std::move(index)) {}
  std::vector<pii::PiiOccurrence> sweep_segment(std::string_view text,
                                                std::span<const pii::OccurrenceOverride> overrides) const override {
    return pii::sweep_segment(index_, text, overrides);
  }

 private:
  pii::SweepIndex index_;
};

// The job's stored registry, read without the first-opening import of legacy redactions (the
// export applies those itself).
class StoredRegistry final : public PiiRegistryReader {
 public:
  Result<std::optional<std::vector<pii::PiiEntity>>> load_entities(db::Conn& conn,
                                                                   std::string_view job_id) const override {
    auto registry = TRY(pii::load_pii_registry(conn, job_id));
    if (!registry) return std::optional<std::vector<pii::PiiEntity>>{};
    return std::optional<std::vector<pii::PiiEntity>>(std::move(registry->entities));
  }
  Result<std::vector<pii::OccurrenceOverride>> load_overrides(db::Conn& conn, std::string_view job_id) const override {
    return pii::load_pii_overrides(conn, job_id);
  }
  std::shared_ptr<const PiiSweep> build_sweep_index(std::span<const pii::PiiEntity> entities) const override {
    return std::make_shared<IndexSweep>(pii::build_sweep_index(entities));
  }
};

}  // namespace

const PiiRegistryReader& default_pii_registry_reader() {
  static const StoredRegistry reader;
  return reader;
}

Result<ExportPii> load_export_pii(db::Conn& conn, std::string_view job_id, const PiiRegistryReader& reader) {
  auto entities = TRY(reader.load_entities(conn, job_id));
  if (!entities) return ExportPii{};
  ExportPii pii;
  pii.entities = std::move(*entities);
  pii.overrides = TRY(reader.load_overrides(conn, job_id));
  pii.sweep = reader.build_sweep_index(pii.entities);
  return pii;
}

std::string pii_replacement(const pii::PiiEntity& entity, PrivacyMode mode) {
  const std::string& base = entity.label && has_non_blank(*entity.label) ? *entity.label : entity.code;
  if (mode != PrivacyMode::blocked) return base;
  std::string blocks;
  for (std::size_t i = 0, n = std::max<std::size_t>(1, count_chars(base)); i < n; ++i) blocks += "\u2588";
  return blocks;
}

MentionCounts apply_privacy_to_segments(std::vector<jobs::SegmentRow>& segments, const ExportPii& pii,
                                        PrivacyMode mode) {
  SegmentEdits unused;
  return apply_privacy_to_segments(segments, pii, mode, unused);
}

MentionCounts apply_privacy_to_segments(std::vector<jobs::SegmentRow>& segments, const ExportPii& pii,
                                        PrivacyMode mode, SegmentEdits& edits) {
  MentionCounts counts;
  edits.resize(segments.size());
  if (mode == PrivacyMode::original || !pii.sweep) return counts;

  std::unordered_map<std::string_view, const pii::PiiEntity*> coded;
  for (const auto& e : pii.entities) {
    if (e.status == pii::EntityStatus::coded) coded.emplace(e.id, &e);
  }
  std::unordered_map<std::int64_t, std::vector<pii::OccurrenceOverride>> overrides_of;
  for (const auto& o : pii.overrides) overrides_of[o.segment_id].push_back(o);

  for (std::size_t index = 0; index < segments.size(); ++index) {
    jobs::SegmentRow& segment = segments[index];
    const auto found = overrides_of.find(segment.id);
    const std::span<const pii::OccurrenceOverride> overrides =
        found == overrides_of.end() ? std::span<const pii::OccurrenceOverride>{} : found->second;
    const auto occurrences = pii.sweep->sweep_segment(segment.text, overrides);
    if (occurrences.empty()) continue;

    const std::vector<transcript::Word> words = transcript::parse_word_array(segment.words_json);
    const std::vector<pii::LocatedWord> located =
        words.empty() ? std::vector<pii::LocatedWord>{} : pii::locate_words_in_text(segment.text, words);
    std::vector<pii::WordSpan> spans;
    spans.reserve(located.size());
    for (const auto& l : located) spans.push_back(l.span);

    std::vector<pii::CodeReplacement> replacements;
    // Per replacement, the words that spell its mention in the text: they give way to the code
    // even when their times do not overlap the mention's (zero-length or out-of-order timings).
    std::vector<std::pair<pii::CodeReplacement, std::vector<std::size_t>>> planned;
    for (const auto& occ : occurrences) {
      if (occ.confidence != pii::OccurrenceConfidence::exact) continue;
      const auto entity = coded.find(occ.entity_id);
      if (entity == coded.end()) continue;
      ++counts[occ.entity_id];
      const MsRange time = occurrence_time(occ, segment, spans);
      std::vector<std::size_t> spelled;
      for (const auto& l : located) {
        if (l.span.start < occ.end && l.span.end > occ.start) spelled.push_back(l.index);
      }
      replacements.push_back({pii_replacement(*entity->second, mode), occ.start, occ.end, time.start, time.end});
      planned.emplace_back(replacements.back(), std::move(spelled));
    }
    if (replacements.empty()) continue;

    pii::sort_code_replacements_by_start_desc(replacements);
    std::string text = segment.text;
    for (const auto& r : replacements) {
      if (const auto range = pii::spliced_range(text, r.start, r.end)) {
        edits[index].push_back({range->start, range->end, util::utf16_length(r.text)});
      }
      text = pii::splice_utf16_range(text, r.start, r.end, r.text);
    }
    segment.text = std::move(text);

    if (words.empty()) continue;
    std::stable_sort(planned.begin(), planned.end(),
                     [](const auto& a, const auto& b) { return a.first.start_ms < b.first.start_ms; });
    std::vector<pii::CodeRange> ranges;
    std::vector<std::vector<std::size_t>> spelled;
    ranges.reserve(planned.size());
    for (auto& [r, taken] : planned) {
      ranges.push_back({r.text, r.start_ms, r.end_ms});
      spelled.push_back(std::move(taken));
    }
    const auto rewritten = pii::apply_codes_to_words(words, ranges, spelled);
    segment.words_json = transcript::serialize_word_array(rewritten).value_or(std::string{});
  }
  return counts;
}

namespace {

// Every mention of a coded entity the sweep finds in `text`, whatever its confidence: nobody
// decides on single mentions in a title, and a title that keeps a name gives it away in a file
// name and a document header.
std::string code_every_mention(std::string_view text, const ExportPii& pii, PrivacyMode mode) {
  std::unordered_map<std::string_view, const pii::PiiEntity*> coded;
  for (const auto& e : pii.entities) {
    if (e.status == pii::EntityStatus::coded) coded.emplace(e.id, &e);
  }
  // File names join words with dots and underscores, which the word splitter keeps inside a word
  // ("Berg.wav", "Anna_Berg"): the sweep reads them (and hyphens, where the splitter breaks anyway)
  // as spaces, one unit for one, so its offsets still point into the title itself.
  const std::string spaced = util::file_name_words(text);
  std::vector<pii::CodeReplacement> replacements;
  for (const auto& occ : pii.sweep->sweep_segment(spaced, {})) {
    const auto entity = coded.find(occ.entity_id);
    if (entity == coded.end()) continue;
    replacements.push_back({pii_replacement(*entity->second, mode), occ.start, occ.end, 0, 0});
  }
  std::string out(text);
  pii::sort_code_replacements_by_start_desc(replacements);
  for (const auto& r : replacements) out = pii::splice_utf16_range(out, r.start, r.end, r.text);
  return out;
}

}  // namespace

std::string apply_privacy_to_title(std::string_view title, const ExportPii& pii, PrivacyMode mode) {
  if (mode == PrivacyMode::original || !pii.sweep || title.empty()) return std::string(title);
  return code_every_mention(title, pii, mode);
}

std::vector<jobs::SpeakerRow> apply_privacy_to_speakers(std::span<const jobs::SpeakerRow> speakers,
                                                        std::span<const pii::PiiEntity> entities, PrivacyMode mode) {
  std::vector<jobs::SpeakerRow> out(speakers.begin(), speakers.end());
  const bool any_coded = std::any_of(entities.begin(), entities.end(),
                                     [](const auto& e) { return e.status == pii::EntityStatus::coded; });
  if (mode == PrivacyMode::original || !any_coded) return out;
  for (auto& speaker : out) {
    const std::string norm = recompose_unicode_string(speaker.display_name);
    for (const auto& e : entities) {
      if (e.status != pii::EntityStatus::coded || e.category != pii::PiiCategory::person) continue;
      const bool matches =
          std::any_of(e.variants.begin(), e.variants.end(), [&](const auto& v) { return v.norm == norm; });
      if (!matches) continue;
      speaker.display_name = pii_replacement(e, mode);
      break;
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::export_
