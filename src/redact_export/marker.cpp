/*
 * Builds the text that stands in for redacted stretches, splices it into the original, and records
 * a finished export on its job row. Markers are made per finding, and splicing remakes them where
 * findings run together.
 */
#include "redact_export/marker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/time.hpp"

namespace talvora_offline_lib::redact_export {

std::string black_boxes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // UTF-8 continuation bytes are skipped, giving one box per code point: "né" has 3 bytes and
    // gets 2 boxes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out += "\u2588";
  }
  return out;
}

std::string marker_formatter(bool labeled, std::string_view replaced, std::string_view label) {
  if (!labeled) return black_boxes(replaced);
  if (label.empty()) return "[REDACTED]";
  return fmt::format("[REDACTED {}]", label);
}

std::string splice_replacements(std::string_view text, std::vector<Replacement> found, bool labeled,
                                std::size_t* applied) {
  // At equal starts the longer range comes first and absorbs the shorter; identical ranges keep
  // their input order, so the first marker wins.
  std::stable_sort(found.begin(), found.end(), [](const Replacement& a, const Replacement& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Replacement> merged;
  for (Replacement& r : found) {
    // Touching ranges merge too: 0 to 3 and 3 to 6 become 0 to 6 with an unlabeled marker, since
    // one label might not fit both.
    if (!merged.empty() && r.start <= merged.back().end) {
      Replacement& kept = merged.back();
      if (r.end > kept.end) {
        kept.end = r.end;
        kept.marker = labeled ? std::string("[REDACTED]") : black_boxes(text.substr(kept.start, kept.end - kept.start));
      }
      continue;
    }
    merged.push_back(std::move(r));
  }

  // One forward pass: the merged replacements are sorted and disjoint.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const Replacement& r : merged) {
    out.append(text.substr(from, r.start - from));
    out += r.marker;
    from = r.end;
  }
  out.append(text.substr(from));
  if (applied) *applied = merged.size();
  return out;
}

Status mark_redacted_export(db::Conn& conn, std::string_view job_id, std::string_view path) {
  const auto changed = TRY_CTX(
      conn.execute("UPDATE jobs SET redacted_export_path = ?2, redacted_export_at = ?3, updated_at = ?3 WHERE id = ?1",
                   job_id, path, util::now_ms()),
      "mark_redacted_export {}", job_id);
  // No updated row means the id is unknown.
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

}  // namespace talvora_offline_lib::redact_export
