// export_job_text and export_job: each loads the job and everything its export needs in one hold of
// the database lock on the blocking pool, runs the privacy step, and formats or writes off the lock.
#include "export/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "export/code_table.hpp"
#include "export/privacy.hpp"
#include "export/redaction_step.hpp"
#include "export/time_forms.hpp"
#include "export/writers.hpp"
#include "jobs/display_names.hpp"
#include "jobs/job.hpp"
#include "util/file_name.hpp"
#include "util/user_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::export_ {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---- requests

struct ExportJobTextRequest {
  std::string job_id;
  ExportOptions options;
};

struct ExportJobRequest {
  std::string job_id;
  ExportFormat format = ExportFormat::txt;
  ExportOptions options;
  std::optional<std::string> dest_dir;
};

// `options` may be left out (every option at its default); an explicit null is refused.
Status decode_json(const json::Value& v, ExportJobTextRequest& out) {
  json::RecordReader r(v, "struct ExportJobTextRequest", {"job_id", "options"});
  TRY(r.required("job_id", out.job_id));
  TRY(r.defaulted<ExportOptions>("options", out.options, deserialize_export_options));
  return r.finish();
}

Status decode_json(const json::Value& v, ExportJobRequest& out) {
  json::RecordReader r(v, "struct ExportJobRequest", {"job_id", "format", "options", "dest_dir"});
  TRY(r.required("job_id", out.job_id));
  TRY(r.required<ExportFormat>("format", out.format, visit_export_format));
  TRY(r.defaulted<ExportOptions>("options", out.options, deserialize_export_options));
  TRY(r.optional("dest_dir", out.dest_dir));
  return r.finish();
}

// ---- formats

struct FormatInfo {
  std::string_view log_name;
  std::string_view extension;
  std::string_view path_column;  // empty: the path is recorded nowhere
  std::string_view shown_name;   // the format as the window names it
};

FormatInfo format_info(ExportFormat format) {
  switch (format) {
    case ExportFormat::txt: return {"Txt", "txt", "txt_path", "plain text"};
    case ExportFormat::srt: return {"Srt", "srt", "srt_path", "SRT subtitles"};
    case ExportFormat::vtt: return {"Vtt", "vtt", "vtt_path", "WebVTT subtitles"};
    case ExportFormat::docx: return {"Docx", "docx", "docx_path", "Word document"};
    case ExportFormat::csv: return {"Csv", "csv", "", "CSV"};
    case ExportFormat::json: return {"Json", "json", "", "JSON"};
    case ExportFormat::pdf: return {"Pdf", "pdf", "", "PDF"};
    case ExportFormat::maxqda_docx: return {"MaxqdaDocx", "docx", "", "MAXQDA Word document"};
    case ExportFormat::nvivo_csv: return {"NvivoCsv", "csv", "", "NVivo CSV"};
  }
  return {"Txt", "txt", "txt_path", "plain text"};
}

// ---- loading

struct TextLoad {
  jobs::Job job;
  std::vector<jobs::SegmentRow> segments;  // after the privacy step
  std::vector<jobs::SpeakerRow> speakers;  // after the privacy step
};

// The copied text goes through the same preparation as the file exports: confirmed redactions
// first, then the privacy step, so a copy never shows what the user chose to redact.
Result<TextLoad> export_job_text_load(const db::DbState& db, const std::string& job_id, const ExportOptions& options) {
  return db.with([&](db::Conn& c) -> Result<TextLoad> {
    auto job = TRY(jobs::load_job(c, job_id));
    if (!job) return err("job not found: " + job_id);
    ExportInput input;
    input.job_id = job_id;
    input.job_name = job->name;
    input.segments = TRY(jobs::list_segments(c, job_id));
    input.speakers = TRY(jobs::list_speakers(c, job_id));
    input.redactions = TRY(db::list_redactions(c, job_id));
    const ExportPii pii = TRY(load_export_pii(c, job_id));
    PreparedRows prepared = TRY(prepare_export_rows(input, pii, options));
    return TextLoad{std::move(*job), std::move(prepared.rows), std::move(prepared.speakers)};
  });
}

struct FileLoad {
  jobs::Job job;
  ExportInput input;
  ExportPii pii;
  std::vector<HiddenText> hidden;  // what the confirmed redactions hide, kept out of the file name
};

Result<FileLoad> export_job_load(const db::DbState& db, const std::string& job_id) {
  return db.with([&](db::Conn& c) -> Result<FileLoad> {
    auto job = TRY(jobs::load_job(c, job_id));
    if (!job) return err("job not found: " + job_id);
    FileLoad out{std::move(*job), {}, {}};
    out.input.job_id = out.job.id;
    out.input.job_name = out.job.name;
    out.input.segments = TRY(jobs::list_segments(c, job_id));
    out.input.speakers = TRY(jobs::list_speakers(c, job_id));
    out.input.highlights = TRY(db::list_highlights(c, job_id));
    out.input.redactions = TRY(db::list_redactions(c, job_id));
    out.pii = TRY(load_export_pii(c, job_id));
    out.hidden = TRY(confirmed_hidden_texts(c, job_id, out.job.name));
    return out;
  });
}

// ---- commands

Result<Json> export_job_text(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get<ExportJobTextRequest>("request"));
  auto loaded = TRY(util::runtime::run_blocking(
      "export_job_text load", [&] { return export_job_text_load(*s.db, request.job_id, request.options); }));
  if (loaded.segments.empty()) return err("job has no segments to copy");
  const ExportOptions options = apply_job_timecode(request.options, loaded.job);
  return Json(format_text_lines(loaded.segments, loaded.speakers, options));
}

// The folder of the default destination: one per job under the data folder's "exports". The job
// id is used as a single path component only (it names an existing job, but never a way out).
fs::path default_export_dir(const fs::path& data_dir, const std::string& job_id) {
  return data_dir / "exports" / util::sanitize_file_name(job_id);
}

Result<Json> export_job(const CommandArgs& a, AppState& s) {
  if (s.data_dir.empty()) return err("app_data_dir: no application data folder");
  const fs::path data_dir = s.data_dir;
  auto request = TRY(a.get<ExportJobRequest>("request"));
  const FormatInfo info = format_info(request.format);

  auto loaded =
      TRY(util::runtime::run_blocking("export_job load", [&] { return export_job_load(*s.db, request.job_id); }));
  if (loaded.input.segments.empty()) {
    return err(fmt::format("job {} has no segments to export (status: {})", request.job_id, loaded.job.status));
  }
  const ExportOptions options = apply_job_timecode(request.options, loaded.job);

  const fs::path folder = request.dest_dir ? fs::path(*request.dest_dir) : default_export_dir(data_dir, loaded.job.id);

  // The file is named after the title as the export shows it, so a coded name stays coded there too.
  // A copy with the personal data coded or blocked out is named apart from the plain one. The folder
  // is the user's: no file in it is replaced, and a name in use (by anything, at any moment) gets
  // the first free " (n)", which the code table beside the export shares.
  std::string base = util::sanitize_file_name(
      hide_texts(apply_privacy_to_title(loaded.job.name, loaded.pii, options.privacy), loaded.hidden, true));
  if (!loaded.pii.entities.empty() && options.privacy != PrivacyMode::original) base += " (anonymised)";
  loaded.input.format = request.format;
  loaded.input.path = folder / fmt::format("{}.{}", base, info.extension);

  std::string bytes = TRY(job_export_bytes(loaded.input, loaded.pii, options));
  auto table = code_table_text(options.code_table, loaded.pii, loaded.input.segments);
  // The folder may lie on a mount that stopped answering: the look at it and the write run on
  // threads of their own, bounded by the command's token and deadline, the look within seconds.
  TRY(util::outside::run_result(
      "look at the export folder",
      [folder, checked = request.dest_dir.has_value()]() -> Status {
        if (checked) TRY(util::check_target_folder("export folder", folder));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return err(fmt::format("mkdir {}: {}", util::text::lossy_path_text(folder), ec.message()));
        return {};
      },
      a.cancel(), a.deadline()));
  const fs::path path = TRY(util::outside::run_result(
      "write the export",
      [folder, bytes = std::move(bytes), table = std::move(table), base, extension = std::string(info.extension),
       target = loaded.input.path]() -> Result<fs::path> {
        std::vector<std::string_view> contents{bytes};
        if (table) contents.push_back(*table);
        // One stem for both files, short enough that the longer name fits the file system with its
        // number: a job may be named with as many bytes as a file name holds.
        constexpr std::string_view kTableTail = "_code-table.csv";
        const std::size_t tail = std::max(extension.size() + 1, table ? kTableTail.size() : 0);
        const auto names = [&](int n) {
          const std::string stem = util::numbered_stem(base, n, tail);
          std::vector<std::string> out{fmt::format("{}.{}", stem, extension)};
          if (table) out.push_back(stem + std::string(kTableTail));
          return out;
        };
        auto written = util::write_new_user_files(folder, contents, names);
        if (!written) return err(write_failure_text(target, written.error()));
        return written->front();
      },
      a.cancel(), a.deadline(), util::outside::kWriteWait));

  const std::string path_text = util::text::lossy_path_text(path);
  if (!info.path_column.empty()) {
    TRY(util::runtime::run_blocking("set_export_path", [&] {
      return s.db->with(
          [&](db::Conn& c) { return set_export_path(c, request.job_id, info.path_column, path_text); });
    }));
  }

  app::emit_transcription_event(*s.events, app::event::Exported{path_text, request.job_id});
  // The log keeps the ids; the window's activity line names the job and the format as the user knows them.
  TLOG_INFO("talvora_offline_lib::export_", "exported", {"job_id", request.job_id}, {"format", info.log_name});
  app::emit_transcription_event(
      *s.events, app::event::Log{"info",
                                 fmt::format("exported \u201c{}\u201d as {} \u2192 {}",
                                             jobs::display_name_for(loaded.job.name, loaded.job.original_path),
                                             info.shown_name, path_text),
                                 request.job_id});

  Json result = Json::object();
  result["path"] = path_text;
  result["format"] = std::string(export_format_name(request.format));
  return result;
}

}  // namespace

Status set_export_path(db::Conn& conn, std::string_view job_id, std::string_view column, std::string_view path) {
  static constexpr std::array<std::string_view, 4> kColumns = {"txt_path", "srt_path", "vtt_path", "docx_path"};
  const auto known = std::find(kColumns.begin(), kColumns.end(), column);
  if (known == kColumns.end()) return err(fmt::format("invalid export path column: {}", column));
  const std::string sql = fmt::format("UPDATE jobs SET {} = ?2, updated_at = ?3 WHERE id = ?1", *known);
  const auto changed = TRY_CTX(conn.execute(sql, job_id, path, util::now_ms()), "set export path {}/{}", job_id, column);
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

void register_commands(app::CommandTable& table) {
  table.add("export_job_text", app::OwnTask{app::deadlines::user_folder}, {"request"}, export_job_text);
  table.add("export_job", app::OwnTask{app::deadlines::user_folder}, {"request"}, export_job);
}

}  // namespace talvora_offline_lib::export_
