#include "redact_export/marker.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace talvora_offline_lib::redact_export {

std::string black_boxes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out += "\u2588";
  }
  return out;
}

std::string marker_formatter(bool labeled, std::string_view replaced, std::string_view label) {
  if (!labeled) return black_boxes(replaced);
  if (label.empty()) return "[REDACTED]";
  return fmt::format("[REDACTED {}]", label);
}

Status mark_redacted_export(db::Conn& conn, std::string_view job_id, std::string_view path) {
  const auto changed = conn.execute(
      "UPDATE jobs SET redacted_export_path = ?2, redacted_export_at = ?3, updated_at = ?3 WHERE id = ?1", job_id,
      path, util::now_ms());
  if (!changed) return err(fmt::format("mark_redacted_export {}: {}", job_id, changed.error()));
  if (*changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

}  // namespace talvora_offline_lib::redact_export
