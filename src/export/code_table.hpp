#pragma once
// The code table written beside an export: one CSV line per coded personal-data entity with its
// code, category and number of mentions (and in full mode its original and other written forms).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export/export_options.hpp"
#include "export/privacy.hpp"
#include "jobs/listing.hpp"

namespace talvora_offline_lib::export_ {

// The file's text, or none for mode none or a registry without coded entities. Mentions are
// counted as coded mode would replace them, whatever the export's own mode.
std::optional<std::string> code_table_text(CodeTableMode mode, const ExportPii& pii,
                                           std::span<const jobs::SegmentRow> segments);

// A text holding a comma, a double quote, CR or LF in double quotes with inner quotes doubled;
// any other text unchanged.
std::string csv_field(std::string_view text);

}  // namespace talvora_offline_lib::export_
