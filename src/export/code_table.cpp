/*
 * Builds the CSV text by running the coded privacy step on a copy of the segments and counting
 * what it replaces. The coded entities are gathered as pointers into the registry, which must
 * therefore outlive the call. They are sorted by position, and each one's count is then looked up
 * by its id.
 */
#include "export/code_table.hpp"

#include <algorithm>
#include <vector>

#include "export/writers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::export_ {

std::string csv_field(std::string_view text) {
  // The text `Berg, "Anna"` comes out as `"Berg, ""Anna"""`.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> code_table_text(CodeTableMode mode, const ExportPii& pii,
                                           std::span<const jobs::SegmentRow> segments) {
  if (mode == CodeTableMode::none) return std::nullopt;
  std::vector<const pii::PiiEntity*> coded;
  for (const auto& e : pii.entities) {
    if (e.status == pii::EntityStatus::coded) coded.push_back(&e);
  }
  if (coded.empty()) return std::nullopt;

  std::vector<jobs::SegmentRow> copy(segments.begin(), segments.end());
  const MentionCounts counts = apply_privacy_to_segments(copy, pii, PrivacyMode::coded);

  // Entities in the order they first appear in the transcript; those never placed go last.
  std::stable_sort(coded.begin(), coded.end(), [](const pii::PiiEntity* a, const pii::PiiEntity* b) {
    // An entity with a position sorts before one without. Past this line both have a position or
    // neither does, so the next line dereferences only when both do.
    if (a->first_position.has_value() != b->first_position.has_value()) return a->first_position.has_value();
    if (a->first_position != b->first_position) return *a->first_position < *b->first_position;
    return a->created_at < b->created_at;
  });

  const bool full = mode == CodeTableMode::full;
  std::string out = full ? "Code,Category,Mentions,Original,Also written as\n" : "Code,Category,Mentions\n";
  for (const pii::PiiEntity* e : coded) {
    // A label of only spaces counts as none, and the code is written instead.
    const bool labelled = e->label && !util::text::trim(*e->label).empty();
    const auto count = counts.find(e->id);
    out += csv_field(labelled ? *e->label : e->code);
    out += ',';
    out += csv_field(pii::category_lower_name(e->category));
    out += ',';
    // An entity the privacy step never placed has no entry and is listed with 0.
    out += std::to_string(count == counts.end() ? 0 : count->second);
    if (full) {
      std::string also;
      for (const auto& v : e->variants) {
        if (v.text == e->canonical) continue;
        if (!also.empty()) also += "; ";
        also += v.text;
      }
      out += ',';
      out += csv_field(e->canonical);
      out += ',';
      out += csv_field(also);
    }
    out += '\n';
  }
  return out;
}

}  // namespace talvora_offline_lib::export_
