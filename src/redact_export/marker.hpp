#pragma once
// Redaction markers and the record of a job's last redacted copy.
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

// Labeled: "[REDACTED {label}]", or "[REDACTED]" for an empty label. Black box: one U+2588 per
// code point of `replaced`.
std::string marker_formatter(bool labeled, std::string_view replaced, std::string_view label);

// One U+2588 per code point of `text`.
std::string black_boxes(std::string_view text);

// One byte range of a text to replace by its marker.
struct Replacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string marker;
};

// `text` with `found` replaced: ranges that overlap or touch become one, whose marker is
// "[REDACTED]" (labeled) or black boxes over the joined span when it grew; `applied` counts the
// replacements left after joining.
std::string splice_replacements(std::string_view text, std::vector<Replacement> found, bool labeled,
                                std::size_t* applied = nullptr);

// Sets redacted_export_path, redacted_export_at and updated_at (one instant) on the job. Errors:
// "job not found: {id}", "mark_redacted_export {id}: {cause}".
Status mark_redacted_export(db::Conn& conn, std::string_view job_id, std::string_view path);

}  // namespace talvora_offline_lib::redact_export
