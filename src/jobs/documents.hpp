#pragma once
// Document and subtitle files as jobs: the worker turns their text into segments instead of
// running speech recognition.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "jobs/job_context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

enum class DocumentKind { srt, vtt, pdf, docx, plain_text, markdown, audio_or_video };

// By the file name's extension (ASCII lower-cased). Errors: "path has no extension",
// "unsupported file extension: {ext}". The file is not opened.
Result<DocumentKind> document_kind_from_path(std::string_view path);

// The extension of a file name, ASCII lower-cased; none when the name has no usable one (no dot, a
// leading dot only, or bytes that are not UTF-8).
std::optional<std::string> lower_case_extension(std::string_view file_name);
// The kind a lower-case extension names; none for an extension nothing reads.
std::optional<DocumentKind> document_kind_for_extension(std::string_view ext);

struct EnqueueDocumentJobRequest {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> folder_id;
};
Status decode_json(const util::json::Value& v, EnqueueDocumentJobRequest& out);

// Inserts the `queued` row (filed in the folder when one is named), pushes the job and gives its
// id. Audio and video are refused: they go through enqueue_job. An unknown folder is refused before
// anything is written: "folder not found: {id}".
Result<std::string> enqueue_document_job(const JobContext& ctx, const EnqueueDocumentJobRequest& request);

}  // namespace talvora_offline_lib::jobs
