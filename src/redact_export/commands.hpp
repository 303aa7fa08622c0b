#pragma once
// Redacted copies of document and subtitle jobs: `export_redacted_job` (one job, a file the user
// names), `bulk_export_redacted_jobs` (several jobs into one folder) and
// `get_redact_export_defaults` (with a job: the suggested name of its copy).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redact_export/text_redactor.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::redact_export {

void register_commands(app::CommandTable& table);

// The refusal of a redacted copy whose source file does not hold the text of a confirmed redaction
// where the job's segment came from (the transcript was edited there): the copy would keep the
// source's own spelling in clear. Also used for a bulk copy's outcome. The job's name fills in.
inline constexpr std::string_view kConfirmedNotInSource =
    "Couldn't make a redacted copy of \"{}\": the source file does not hold the text of a confirmed redaction as "
    "the transcript now has it, so the copy would show it. Export the transcript instead, which hides every "
    "confirmed redaction.";

// Lower-cased extension: "txt" Txt, "md"/"markdown" Markdown, "srt" Srt, "vtt" Vtt, else none.
std::optional<TextFormat> text_format_for_extension(std::string_view extension);

// The slice of `text` between UTF-16 offsets [start, end); none when an offset is negative, end <
// start, the text is empty, end is past the text, or an offset splits a surrogate pair.
std::optional<std::string_view> redaction_literal(std::string_view text, std::int64_t start, std::int64_t end);

}  // namespace talvora_offline_lib::redact_export
