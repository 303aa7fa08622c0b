/*
 * Puts codes, labels or block characters in place of coded entities in segment texts, titles and
 * speaker names. load_export_pii reads the registry first and builds the sweep from it; the
 * resulting ExportPii is then handed to the segment and title steps, which treat a null sweep as
 * nothing to do. Segments take only exact occurrences and leave the rewriting to cut_segment,
 * titles take occurrences of any confidence and are spliced here, and speaker names are compared
 * whole with the entity variants without a sweep.
 */
#include "export/privacy.hpp"

#include <algorithm>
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

// Stops at the first code point that is not white space. Empty input gives false, so
// pii_replacement falls back to the code for an empty label just as for one made of spaces.
bool has_non_blank(std::string_view s) {
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (!util::text::is_white_space(d.cp)) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

// Counts code points, not bytes, so a precomposed "Zoë" gives 3 although it takes four bytes in
// UTF-8. The step of at least one byte keeps the loop moving.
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
    // No registry stays distinct from a registry with an empty list: load_export_pii stops at the
    // first, but still loads overrides and builds a sweep for the second.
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
  // Built once on the first call and kept until the program ends, so the reference can serve as a
  // default argument. The reader holds no state of its own.
  static const StoredRegistry reader;
  return reader;
}

Result<ExportPii> load_export_pii(db::Conn& conn, std::string_view job_id, const PiiRegistryReader& reader) {
  auto entities = TRY(reader.load_entities(conn, job_id));
  // The default ExportPii has a null sweep, which the segment and title steps test before they use
  // it.
  if (!entities) return ExportPii{};
  ExportPii pii;
  pii.entities = std::move(*entities);
  pii.overrides = TRY(reader.load_overrides(conn, job_id));
  // The list was moved out of `entities` above, so the sweep has to be built from pii.entities.
  pii.sweep = reader.build_sweep_index(pii.entities);
  return pii;
}

std::string pii_replacement(const pii::PiiEntity& entity, PrivacyMode mode) {
  // A label "Witness A" is used as it stands and becomes nine blocks in blocked mode; a label of
  // two spaces with the code "P-1" gives "P-1", or three blocks.
  const std::string& base = entity.label && has_non_blank(*entity.label) ? *entity.label : entity.code;
  if (mode != PrivacyMode::blocked) return base;
  std::string blocks;
  // At least one block, so that even an empty code leaves a visible mark where the mention stood.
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
  // Done before the early return, so edits[i] exists for each segment in original mode too.
  edits.resize(segments.size());
  if (mode == PrivacyMode::original || !pii.sweep) return counts;

  // The keys are views into the ids in pii.entities and the values point at its elements, so that
  // list must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, const pii::PiiEntity*> coded;
  for (const auto& e : pii.entities) {
    if (e.status == pii::EntityStatus::coded) coded.emplace(e.id, &e);
  }
  // Grouped once by segment, so the loop below needs one lookup per segment instead of a pass over
  // all overrides.
  std::unordered_map<std::int64_t, std::vector<pii::OccurrenceOverride>> overrides_of;
  for (const auto& o : pii.overrides) overrides_of[o.segment_id].push_back(o);

  for (std::size_t index = 0; index < segments.size(); ++index) {
    jobs::SegmentRow& segment = segments[index];
    const auto found = overrides_of.find(segment.id);
    const std::span<const pii::OccurrenceOverride> overrides =
        found == overrides_of.end() ? std::span<const pii::OccurrenceOverride>{} : found->second;
    // The offsets refer to the text as it is now, so the whole sweep has to finish before
    // cut_segment rewrites the segment.
    const auto occurrences = pii.sweep->sweep_segment(segment.text, overrides);
    if (occurrences.empty()) continue;

    std::vector<TextCut> cuts;
    for (const auto& occ : occurrences) {
      // An occurrence that an include override made exact passes here as well; the others stay
      // readable in the text.
      if (occ.confidence != pii::OccurrenceConfidence::exact) continue;
      const auto entity = coded.find(occ.entity_id);
      if (entity == coded.end()) continue;
      // Counted per occurrence, before cut_segment joins touching cuts: mentions at 0 to 4 and 4
      // to 9 count as two but leave one replacement.
      ++counts[occ.entity_id];
      cuts.push_back({occ.start, occ.end, pii_replacement(*entity->second, mode)});
    }
    if (cuts.empty()) continue;
    for (const auto& e : cut_segment(segment, std::move(cuts))) edits[index].push_back(e);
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
  // The splices go into the title itself, not into `spaced`, so separators outside a mention
  // survive: "Anna_Berg.wav" with a mention at 0 to 9 and the code "P1" becomes "P1.wav".
  std::string out(text);
  // From the last mention to the first, since a replacement of another length would shift the
  // offsets of whatever follows it.
  pii::sort_code_replacements_by_start_desc(replacements);
  for (const auto& r : replacements) out = pii::splice_utf16_range(out, r.start, r.end, r.text);
  return out;
}

}  // namespace

std::string apply_privacy_to_title(std::string_view title, const ExportPii& pii, PrivacyMode mode) {
  // code_every_mention uses the sweep without testing it, so the null check belongs here.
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
    // The whole normalised name has to equal a variant's stored norm; a name with further words
    // around a variant is left as it is.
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
