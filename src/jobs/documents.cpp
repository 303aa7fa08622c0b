/*
 * Decides from a path's extension what kind of document a file is and makes a queued job of it.
 * The path is reduced to a file name, then to a lower-case extension, then to a kind, which in
 * turn fixes the source kind and format stored with the job. The row is committed before the job
 * is pushed to the queue, and the log event follows. Both the row and the queued job carry the
 * same id and source fields, since they are filled from one NewJob.
 */
#include "jobs/documents.hpp"

#include <fmt/format.h>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/display_names.hpp"
#include "jobs/job.hpp"
#include "jobs/media_use.hpp"
#include "jobs/queue.hpp"
#include "util/json_fields.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::jobs {
namespace {

// The two source columns of a job row, as views of string literals, so a copy stays valid for the
// whole run.
struct KindRow {
  std::string_view source_kind;
  std::string_view source_format;
};

// Gives empty texts for audio_or_video, which has no document form; enqueue_document_job refuses
// that kind before it asks. The switch has no default, so a new kind needs a case here or it would
// be stored with empty texts.
KindRow row_for(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::srt: return {"subtitle", "text/srt"};
    case DocumentKind::vtt: return {"subtitle", "text/vtt"};
    case DocumentKind::pdf: return {"document", "application/pdf"};
    case DocumentKind::docx:
      return {"document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
    case DocumentKind::plain_text: return {"document", "text/plain"};
    case DocumentKind::markdown: return {"document", "text/markdown"};
    case DocumentKind::audio_or_video: break;
  }
  return {};
}

// The step answers true when a row came back, so the selected value itself is never read.
Result<bool> folder_exists(db::Conn& conn, std::string_view folder_id) {
  auto st = TRY_CTX(conn.prepare("SELECT 1 FROM folders WHERE id = ?1"), "folder_exists");
  TRY_CTX(st.bind(1, folder_id), "folder_exists");
  return TRY_CTX(st.step(), "folder_exists");
}

}  // namespace

// Cuts after the last dot: "a.tar.GZ" gives "gz" and ".md" gives none. A name ending in a dot,
// such as "notes.", gives an empty extension rather than none, so document_kind_from_path reports
// it as unsupported and not as missing.
std::optional<std::string> lower_case_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  // The extension goes into error texts, so bytes that are not UTF-8 are turned away here. The
  // loop below changes only A to Z and leaves multi-byte characters whole.
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Compares exactly, so "PDF" finds nothing unless lower_case_extension ran first. Media extensions
// are listed too, which lets enqueue_document_job point the caller to the other command instead of
// calling the file unsupported.
std::optional<DocumentKind> document_kind_for_extension(std::string_view ext) {
  struct Row {
    std::string_view ext;
    DocumentKind kind;
  };
  static constexpr Row kRows[] = {
      {"srt", DocumentKind::srt},         {"vtt", DocumentKind::vtt},
      {"pdf", DocumentKind::pdf},         {"docx", DocumentKind::docx},
      {"txt", DocumentKind::plain_text},  {"md", DocumentKind::markdown},
      {"markdown", DocumentKind::markdown}, {"wav", DocumentKind::audio_or_video},
      {"mp3", DocumentKind::audio_or_video}, {"m4a", DocumentKind::audio_or_video},
      {"ogg", DocumentKind::audio_or_video}, {"aac", DocumentKind::audio_or_video},
      {"mp4", DocumentKind::audio_or_video}, {"mov", DocumentKind::audio_or_video},
      {"flac", DocumentKind::audio_or_video}, {"opus", DocumentKind::audio_or_video},
      {"webm", DocumentKind::audio_or_video},
  };
  for (const Row& row : kRows)
    if (row.ext == ext) return row.kind;
  return std::nullopt;
}

// For "/in/Talk.VTT" the name is "Talk.VTT", the extension "vtt" and the kind vtt. A path without
// a file name, such as "/", ends in the same error as a name without an extension.
Result<DocumentKind> document_kind_from_path(std::string_view path) {
  const auto name = file_name_of(path);
  const auto ext = name ? lower_case_extension(*name) : std::nullopt;
  if (!ext) return err("path has no extension");
  if (auto kind = document_kind_for_extension(*ext)) return *kind;
  return err(fmt::format("unsupported file extension: {}", *ext));
}

namespace {
constexpr auto kEnqueueDocumentJobFields = util::json::fields<EnqueueDocumentJobRequest>(
    "struct EnqueueDocumentJobRequest", util::json::required("path", &EnqueueDocumentJobRequest::path),
    util::json::optional("name", &EnqueueDocumentJobRequest::name),
    util::json::optional("folder_id", &EnqueueDocumentJobRequest::folder_id));
}  // namespace

Status decode_json(const util::json::Value& v, EnqueueDocumentJobRequest& out) {
  return util::json::decode_fields(v, out, kEnqueueDocumentJobFields);
}

// Every refusal that needs only the request comes first, so a wrong extension or a media file
// costs no database access.
Result<std::string> enqueue_document_job(const JobContext& ctx, const EnqueueDocumentJobRequest& request) {
  const std::string name = display_name_for(request.name, request.path);
  const DocumentKind kind = TRY(document_kind_from_path(request.path));
  if (kind == DocumentKind::audio_or_video)
    return err("audio files use the transcription pipeline; call `enqueue_job` instead");
  const KindRow kind_row = row_for(kind);

  // Speech settings get fixed fillers ("na", 0, false) because no recognition runs for a document.
  // The folder stays empty here even when one was asked for; the UPDATE inside the transaction
  // files the job.
  NewJob row{
      .id = util::new_uuid_v4(),
      .name = name,
      .original_path = request.path,
      .local_copy_path = std::nullopt,
      .language = "na",
      .diarization_enabled = false,
      .max_speakers = 0,
      .model_id = "na",
      .hotwords_json = std::nullopt,
      .folder_id = std::nullopt,
      .source_kind = std::string(kind_row.source_kind),
      .source_format = std::string(kind_row.source_format),
      .media_kind = "audio",
  };

  TRY(util::runtime::run_blocking("create_job", [&] {
    return ctx.db->with([&](db::Conn& c) -> Status {
      // A job filed under a folder that does not exist would silently land in Unfiled.
      if (request.folder_id && !TRY(folder_exists(c, *request.folder_id)))
        return err(fmt::format("folder not found: {}", *request.folder_id));
      // Asked in the same hold of the database as the insert, so no other user of that lock can
      // act between the claim on the file and the row that uses it.
      TRY(claim_media_for_new_job(ctx.data_dir, request.path));
      // The insert and the filing share one transaction, so the job cannot be committed without
      // the folder that was asked for.
      auto tx = TRY_CTX(db::Tx::begin(c), fmt::format("insert job {}", row.id));
      TRY(insert_job(c, row));
      if (request.folder_id) {
        TRY_CTX(c.execute("UPDATE jobs SET folder_id = ?2 WHERE id = ?1", row.id, *request.folder_id),
                fmt::format("file job {} in folder {}", row.id, *request.folder_id));
      }
      TRY_CTX(tx.commit(), fmt::format("insert job {}", row.id));
      return {};
    });
  }));

  // Pushed only once the row is committed, so whoever takes the job can find its row by id. Had
  // the database step failed, TRY would have returned before this point and nothing would be
  // queued.
  ctx.queue->push(QueuedJob{
      .max_speakers = std::nullopt,
      .path = request.path,
      .model_id = "na",
      .vocabulary = {},
      .source_kind = row.source_kind,
      .language = std::nullopt,
      .job_id = row.id,
      .source_format = row.source_format,
      .whisper_threads = std::nullopt,
      .cancel = {},
      .use_vad = false,
      .diarization = false,
      .parallel = false,
      .paragraph_style = ParagraphStyle::balanced,
      .performance_mode = std::nullopt,
  });
  emit(ctx, app::event::Log{.level = "info",
                       .message = fmt::format("enqueued document job {} ({})", row.id, request.path),
                       .job_id = row.id});
  return row.id;
}

}  // namespace talvora_offline_lib::jobs
