#pragma once
// The writer entry and the format writers behind it. write_job_export prepares a copy of the rows
// (confirmed legacy redactions, then the privacy step, both through cut_segment) and dispatches on
// the format; every branch below receives the prepared export.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/highlights.hpp"
#include "db/redactions.hpp"
#include "export/export_options.hpp"
#include "export/redaction_step.hpp"
#include "jobs/listing.hpp"
#include "util/fs.hpp"
#include "util/user_file.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::transcript {
struct Word;  // transcript/word.hpp
}

namespace talvora_offline_lib::export_ {

struct ExportPii;  // privacy.hpp

// One row of the job's legacy `redactions` table (db/redactions.hpp).
using RedactionRow = db::RedactionRow;

// What a format writer receives. `rows` and `speakers` are the prepared copies; `highlights` have
// been moved through every replacement the preparation made, so their offsets address the prepared
// texts (clamped to them).
struct PreparedExport {
  std::string_view job_id;
  std::string_view job_name;
  std::span<const jobs::SegmentRow> rows;
  std::span<const jobs::SpeakerRow> speakers;
  std::span<const db::HighlightRow> highlights;
  const ExportOptions& options;
};

struct ExportInput {
  ExportFormat format = ExportFormat::txt;
  std::filesystem::path path;
  std::string job_id;
  std::string job_name;
  std::vector<jobs::SegmentRow> segments;
  std::vector<jobs::SpeakerRow> speakers;
  std::vector<db::HighlightRow> highlights;
  std::vector<RedactionRow> redactions;
};

// The whole export file in `input.format`; `input.path` only names it in error texts.
Result<std::string> job_export_bytes(const ExportInput& input, const ExportPii& pii, const ExportOptions& options);
// Writes one export file at `input.path`, or under the first free "name (n).ext" beside it when
// that name is taken, through write_export_file; answers the path written.
Result<std::filesystem::path> write_job_export(const ExportInput& input, const ExportPii& pii,
                                               const ExportOptions& options);

// The preparation every format shares, on copies: confirmed legacy redactions become
// "[REDACTED {type}]" in texts and words, then the privacy step rewrites texts, words and speaker
// names for `options.privacy`. Highlights are moved through every replacement and clamped to the
// prepared texts. Both steps hide through cut_segment (redaction_step.hpp). A confirmed redaction
// that no longer addresses its segment's text (redaction_in_step) would black out other words and
// leave what it hid: the export is refused with kRedactionsOutOfStep for the job's name.
struct PreparedRows {
  std::vector<jobs::SegmentRow> rows;
  std::vector<jobs::SpeakerRow> speakers;  // names holding what a confirmed redaction hides hide it too
  std::vector<db::HighlightRow> highlights;
  std::vector<HiddenText> hidden;  // what the confirmed redactions hide, for the title and file name
};
Result<PreparedRows> prepare_export_rows(const ExportInput& input, const ExportPii& pii, const ExportOptions& options);

inline constexpr std::string_view kRedactionsOutOfStep =
    "Couldn't export \"{}\": a confirmed redaction no longer lines up with the text of its segment. Run the "
    "redaction pass again and confirm what it finds, then reject the redaction that no longer lines up; until then "
    "the job is not exported, so nothing it hides is shown.";

// The formats built here: CSV, NVivo CSV and JSON (the export time given, in milliseconds since
// the epoch). JSON error: "serialize json export: {}".
std::string csv_bytes(const PreparedExport& prepared);
std::string nvivo_csv_bytes(const PreparedExport& prepared);
Result<std::string> json_export_bytes(const PreparedExport& prepared, std::int64_t exported_at_ms);
// A segment's stored words as the JSON export lists them: transcript::parse_word_array's result,
// read faster when the text has the form the transcript writes.
std::vector<transcript::Word> export_word_array(std::string_view words_json);

// Format branches. The byte builders return the whole file; the caller writes it atomically.
std::string format_text_lines(std::span<const jobs::SegmentRow> rows, std::span<const jobs::SpeakerRow> speakers,
                              const ExportOptions& options);
std::string srt_bytes(const PreparedExport& prepared);
std::string vtt_bytes(const PreparedExport& prepared);
// The Word documents; errors are the packer's texts (write_job_export names the target).
Result<std::string> docx_bytes(const PreparedExport& prepared);
Result<std::string> maxqda_docx_bytes(const PreparedExport& prepared);
// The PDF (A4, DejaVu Sans only). Errors: "pango layout: {}" (the fonts), "cairo pdf export: {}".
Result<std::string> pdf_bytes(const PreparedExport& prepared);

// An export file through the door for new files in a user's folder (util::write_user_file): a
// temporary file in the same folder, fsync, mode 0666 minus the umask, published as `taken` says (a
// taken name gets the first free "name (n).ext", a name too long is shortened with its extension
// kept; only a save dialog's confirmed choice replaces a regular file), fsync of the folder. Answers the path written. Errors: "no parent directory for {path}", "create temp
// file in {folder}: {}", "write {path}: {}", "finalize {path}: {}", and for replace_confirmed
// "export file {path} is a symbolic link; choose another name", "export file {path} is not a
// regular file".
Result<std::filesystem::path> write_export_file(const std::filesystem::path& path, std::string_view bytes,
                                                util::TakenName taken);
// The same failure texts for a write that util::write_new_user_files made.
std::string write_failure_text(const std::filesystem::path& path, const util::WriteFailure& failure);

}  // namespace talvora_offline_lib::export_
