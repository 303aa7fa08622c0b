// export_redacted_job and bulk_export_redacted_jobs: each job is loaded with its redaction rows in
// one hold of the database lock, then read, redacted and written off the lock, and recorded.
#include "redact_export/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "export/redaction_step.hpp"
#include "export/writers.hpp"
#include "jobs/job.hpp"
#include "redact_export/docx_redactor.hpp"
#include "redact_export/detect.hpp"
#include "redact_export/marker.hpp"
#include "redact_export/records.hpp"
#include "settings/settings_state.hpp"
#include "util/file_name.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using util::runtime::run_blocking;

constexpr std::string_view kMarkerNames[] = {"black_box", "labeled_bracket"};

Result<bool> decode_labeled(const json::Value& v) {
  std::size_t index = TRY(json::decode_enum_index(v, kMarkerNames, "enum MarkerStyle"));
  return index == 1;
}

// `replace_existing`: the path came from a save dialog that asked before replacing, so a regular
// file there is replaced; otherwise a taken name gets the first free " (n)".
struct ExportRedactedRequest {
  std::string job_id;
  std::string output_path;
  bool labeled = false;
  bool include_suggested = false;
  bool replace_existing = false;
};

Status decode_json(const json::Value& v, ExportRedactedRequest& out) {
  json::RecordReader r(v, "struct ExportRedactedRequest",
                       {"job_id", "output_path", "marker_style", "include_suggested", "replace_existing"});
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("output_path", out.output_path));
  TRY(r.defaulted<bool>("marker_style", out.labeled, decode_labeled));
  TRY(r.defaulted("include_suggested", out.include_suggested));
  TRY(r.defaulted("replace_existing", out.replace_existing));
  return r.finish();
}

// The copy a suggested file name is asked for: the single-job export's request without its path.
struct RedactedNameRequest {
  std::string job_id;
  bool labeled = false;
  bool include_suggested = false;
};

Status decode_json(const json::Value& v, RedactedNameRequest& out) {
  json::RecordReader r(v, "struct RedactedNameRequest", {"job_id", "marker_style", "include_suggested"});
  TRY(r.required("job_id", out.job_id));
  TRY(r.defaulted<bool>("marker_style", out.labeled, decode_labeled));
  TRY(r.defaulted("include_suggested", out.include_suggested));
  return r.finish();
}

struct BulkExportRedactedRequest {
  std::vector<std::string> job_ids;
  std::string output_folder;
  std::string suffix;
  bool labeled = false;
  bool include_suggested = false;
  bool skip_clean = true;
};

Status decode_json(const json::Value& v, BulkExportRedactedRequest& out) {
  json::RecordReader r(v, "struct BulkExportRedactedRequest",
                       {"job_ids", "output_folder", "suffix", "marker_style", "include_suggested", "skip_clean"});
  TRY(r.required("job_ids", out.job_ids));
  TRY(r.required("output_folder", out.output_folder));
  TRY(r.defaulted("suffix", out.suffix));
  TRY(r.defaulted<bool>("marker_style", out.labeled, decode_labeled));
  TRY(r.defaulted("include_suggested", out.include_suggested));
  TRY(r.defaulted("skip_clean", out.skip_clean));
  return r.finish();
}

// One redaction with its segment text and the byte range of the segment's chunk in the source.
// `in_step` says whether the row's range still addresses the segment's text (redaction_in_step).
struct RedactionJoinRow {
  std::int64_t id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::string entity_type;
  bool user_confirmed = false;
  std::string segment_text;
  std::optional<std::int64_t> byte_start;
  std::optional<std::int64_t> byte_end;
  // Where the next segment's chunk starts: a segment's text came from the bytes up to there, also
  // when paragraphs merged into it took their own chunks with them.
  std::optional<std::int64_t> next_start;
  bool in_step = true;
};

constexpr std::string_view kJoinSql =
    "SELECT r.id, r.start_char, r.end_char, r.entity_type, r.user_confirmed, s.text, dc.byte_start, dc.byte_end, "
    "s.position, "
    "(SELECT dc2.byte_start FROM segments s2 JOIN document_chunks dc2 ON dc2.segment_id = s2.id "
    "WHERE s2.job_id = s.job_id AND s2.position > s.position ORDER BY s2.position ASC LIMIT 1) "
    "FROM redactions r JOIN segments s ON s.id = r.segment_id "
    "LEFT JOIN document_chunks dc ON dc.segment_id = r.segment_id "
    "WHERE r.job_id = ?1 ORDER BY s.position ASC, r.start_char ASC";

struct JoinErrors {
  std::string_view prepare, query, decode;
};

Result<std::vector<RedactionJoinRow>> query_rows(db::Conn& c, std::string_view job_id, const JoinErrors& e) {
  // The stored rows whole, for the one test of whether each still lines up with its segment.
  std::unordered_map<std::int64_t, db::RedactionRow> stored;
  for (auto& r : TRY_CTX(db::list_redactions(c, job_id), "{}", e.query)) stored.emplace(r.id, std::move(r));
  auto st = TRY_CTX(c.prepare(kJoinSql), "{}", e.prepare);
  TRY_CTX(st.bind_all(job_id), "{}", e.query);
  std::vector<RedactionJoinRow> rows;
  for (;;) {
    auto more = TRY_CTX(st.step(), "{}", e.query);
    if (!more) break;
    auto decode = [&]() -> Result<RedactionJoinRow> {
      RedactionJoinRow row;
      row.id = TRY(st.get<std::int64_t>(0));
      row.start_char = TRY(st.get<std::int64_t>(1));
      row.end_char = TRY(st.get<std::int64_t>(2));
      row.entity_type = TRY(st.get<std::string>(3));
      row.user_confirmed = TRY(st.get<std::int64_t>(4)) != 0;
      row.segment_text = TRY(st.get<std::string>(5));
      row.byte_start = TRY(st.get<std::optional<std::int64_t>>(6));
      row.byte_end = TRY(st.get<std::optional<std::int64_t>>(7));
      row.next_start = TRY(st.get<std::optional<std::int64_t>>(9));
      const auto found = stored.find(row.id);
      row.in_step = found != stored.end() && export_::redaction_in_step(found->second, row.segment_text);
      return row;
    };
    auto row = TRY_CTX(decode(), "{}", e.decode);
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Mode {
  bool docx = false;
  TextFormat format = TextFormat::txt;
};

std::string file_extension(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  const std::string text = name.string();
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = text.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  return util::to_lower(ext);
}

std::optional<Mode> mode_for_extension(std::string_view ext) {
  if (ext == "docx") return Mode{true, TextFormat::txt};
  if (auto f = text_format_for_extension(ext)) return Mode{false, *f};
  return std::nullopt;
}

bool paths_collide(const std::string& original, const fs::path& output) {
  std::error_code e1, e2;
  // paths_collide and read_whole are called only inside util::outside waits.
  const fs::path a = fs::canonical(fs::path(original), e1);  // runs off the command thread
  const fs::path b = fs::canonical(output, e2);  // runs off the command thread
  if (!e1 && !e2) return a == b;
  return output.string() == original;
}

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);  // runs off the command thread
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return err(ec.message());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return err(std::error_code(errno, std::generic_category()).message());
  return ss.str();
}

struct Targets {
  std::vector<RedactionTarget> targets;
  std::vector<RedactWarning> stale;  // suggested rows skipped: they no longer line up with their segment
  bool confirmed_out_of_step = false;  // a confirmed row no longer lines up: no copy may be made
  std::set<std::int64_t> confirmed;    // the ids of the confirmed targets
};

Targets build_targets(const std::vector<RedactionJoinRow>& rows, bool include_suggested, std::size_t file_len) {
  Targets out;
  for (const RedactionJoinRow& row : rows) {
    if (!row.user_confirmed && !include_suggested) continue;
    if (!row.in_step) {
      if (row.user_confirmed) {
        out.confirmed_out_of_step = true;
        continue;
      }
      out.stale.push_back({row.id, "stale",
                           "this suggestion no longer lines up with the text of its segment \u2014 skipped; run "
                           "detection again"});
      continue;
    }
    const auto literal = redaction_literal(row.segment_text, row.start_char, row.end_char);
    if (!literal || literal->empty()) continue;
    RedactionTarget t;
    t.literal = std::string(*literal);
    t.label = row.entity_type;
    t.redaction_id = row.id;
    t.window_start = row.byte_start ? static_cast<std::size_t>(std::max<std::int64_t>(0, *row.byte_start)) : 0;
    const std::optional<std::int64_t> end =
        !row.byte_end ? std::nullopt : std::optional<std::int64_t>(std::max(*row.byte_end, row.next_start.value_or(std::numeric_limits<std::int64_t>::max())));
    t.window_end = end ? std::min(static_cast<std::size_t>(std::max<std::int64_t>(0, *end)), file_len) : file_len;
    if (row.user_confirmed) out.confirmed.insert(row.id);
    out.targets.push_back(std::move(t));
  }
  return out;
}

// A copy is made only when it hides every confirmed redaction: one that no longer lines up with
// its segment, or whose text the source file does not hold where the segment came from, would
// stay in clear in it. The refusals name the job and a way out that shows nothing in clear.
Status check_placeable(const Targets& targets, std::string_view job_name) {
  if (targets.confirmed_out_of_step) return err(fmt::format(fmt::runtime(export_::kRedactionsOutOfStep), job_name));
  return {};
}

Status check_applied(const Targets& targets, const RedactedCopy& copy, std::string_view job_name) {
  for (const RedactWarning& w : copy.warnings) {
    if (w.kind == "not_found" && targets.confirmed.contains(w.redaction_id)) {
      return err(fmt::format(fmt::runtime(kConfirmedNotInSource), job_name));
    }
  }
  return {};
}

Result<RedactedCopy> apply(const Mode& mode, const std::string& source, const Targets& targets, bool labeled) {
  RedactedCopy copy = mode.docx ? TRY(docx_redactor(source, targets.targets, labeled))
                                : TRY(text_redactor(source, mode.format, targets.targets, labeled));
  copy.warnings.insert(copy.warnings.begin(), targets.stale.begin(), targets.stale.end());
  return copy;
}

Json warnings_json(const std::vector<RedactWarning>& warnings) {
  Json out = Json::array();
  for (const auto& w : warnings) out.push_back(warning_json(w));
  return out;
}

// ---- export_redacted_job

struct JobAndRows {
  jobs::Job job;
  std::vector<RedactionJoinRow> rows;
};

Result<Json> export_redacted_job(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get<ExportRedactedRequest>("request"));
  const fs::path output(request.output_path);
  const std::string ext = file_extension(output);
  const auto mode = mode_for_extension(ext);
  if (!mode) {
    return err(fmt::format(
        "redacted export: unsupported output extension {} (expected one of: txt, md, srt, vtt, docx)", ext));
  }
  // Before anything is written: a relative path would put folders in whatever the working folder is.
  if (!output.is_absolute()) {
    return err(fmt::format("export file must be an absolute path: {}", util::text::lossy_path_text(output)));
  }

  auto loaded = TRY(run_blocking("export_redacted_job load", [&] {
    return s.db->with([&](db::Conn& c) -> Result<JobAndRows> {
      auto job = TRY(jobs::load_job(c, request.job_id));
      if (!job) return err("job not found: " + request.job_id);
      if (job->source_kind == "audio") {
        return err(fmt::format(
            "redacted export is only available for document/subtitle jobs (job {} is audio)", request.job_id));
      }
      auto rows = TRY(query_rows(c, request.job_id,
                                 {"prepare export_redacted_job join", "query export_redacted_job join",
                                  "decode export_redacted_job row"}));
      return JobAndRows{std::move(*job), std::move(rows)};
    });
  }));

  const std::string& original = loaded.job.original_path;
  // The original and the output folder may lie on a mount that stopped answering: every look at
  // them and the write run on threads of their own, bounded by the command's token and deadline.
  auto source = TRY(util::outside::run_result(
      "read the original",
      [original, output]() -> Result<std::string> {
        if (paths_collide(original, output)) return err("redacted export: output_path must differ from the original file");
        return TRY_CTX(read_whole(original), "read original {}", original);
      },
      a.cancel(), a.deadline(), util::outside::kWriteWait));

  const Targets targets = build_targets(loaded.rows, request.include_suggested, source.size());
  TRY(check_placeable(targets, loaded.job.name));
  auto copy = TRY(run_blocking("apply_redactions", [&] { return apply(*mode, source, targets, request.labeled); }));
  TRY(check_applied(targets, copy, loaded.job.name));

  const util::TakenName taken =
      request.replace_existing ? util::TakenName::replace_confirmed : util::TakenName::next_free;
  const fs::path written = TRY(util::outside::run_result(
      "write the redacted copy",
      [output, bytes = copy.bytes, taken]() -> Result<fs::path> {
        const fs::path parent = output.parent_path();
        if (!parent.empty()) {
          std::error_code ec;
          fs::create_directories(parent, ec);
          if (ec) return err(fmt::format("mkdir {}: {}", util::text::lossy_path_text(parent), ec.message()));
        }
        return export_::write_export_file(output, bytes, taken);
      },
      a.cancel(), a.deadline(), util::outside::kWriteWait));
  const std::string written_text = util::text::lossy_path_text(written);

  TRY(run_blocking("mark_redacted_export", [&] {
    return s.db->with([&](db::Conn& c) { return mark_redacted_export(c, loaded.job.id, written_text); });
  }));

  // The path written, which differs from the one asked for when that name was taken.
  Json result = Json::object();
  result["output_path"] = written_text;
  result["applied_count"] = copy.applied_count;
  result["warnings"] = warnings_json(copy.warnings);
  return result;
}

// ---- bulk_export_redacted_jobs

struct Outcome {
  std::string job_id;
  std::string job_name = "(unknown)";
  std::string status = "error";
  std::optional<std::string> output_path;
  std::size_t applied_count = 0;
  std::vector<RedactWarning> warnings;
  std::optional<std::string> error;
};

Json outcome_json(const Outcome& o) {
  Json j = Json::object();
  j["job_id"] = o.job_id;
  j["job_name"] = o.job_name;
  j["status"] = o.status;
  if (o.output_path) j["output_path"] = *o.output_path;
  j["applied_count"] = o.applied_count;
  j["warnings"] = warnings_json(o.warnings);
  if (o.error) j["error"] = *o.error;
  return j;
}

std::string file_stem(const std::string& original) {
  const fs::path name = fs::path(original).filename();
  if (name.empty() || name == "." || name == "..") return "redacted";
  const std::string text = name.string();
  const std::size_t dot = text.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? text : text.substr(0, dot);
  if (!util::is_valid_utf8(stem)) return "redacted";
  return stem;
}

// The stem with every value the copy's text loses replaced as the text has it replaced, so that a
// name in the source's file name does not stay in the copy's. Each target's literal (without the
// Markdown asterisks the DOCX redactor drops) is matched as the redactors match it, exactly, with
// the dots, underscores and hyphens that join a file name's words read as spaces in stem and
// literal alike ("Interview_Anna-Berg" holds "Anna Berg"); matches that overlap or touch merge as
// in the text. The result passes the file-name sanitiser: a label brings no path separator in.
std::string redacted_stem(const std::string& stem, const std::vector<RedactionTarget>& targets, bool labeled) {
  const std::string words = util::file_name_words(stem);
  std::vector<Replacement> cuts;
  for (const RedactionTarget& t : targets) {
    std::string literal;
    for (char c : t.literal) {
      if (c != '*') literal += c;
    }
    const std::string needle = util::file_name_words(literal);
    if (util::text::trim(needle).empty()) continue;
    for (std::size_t at = words.find(needle); at != std::string::npos; at = words.find(needle, at + needle.size())) {
      cuts.push_back({at, at + needle.size(), marker_formatter(labeled, literal, t.label)});
    }
  }
  return util::sanitize_file_name(splice_replacements(stem, std::move(cuts), labeled));
}

// A copy's file name without its extension: the source's stem as redacted for the copy, then the
// suffix ("_redacted" for a blank one).
std::string copy_base_name(const std::string& original, const std::vector<RedactionTarget>& targets, bool labeled,
                           const std::string& suffix) {
  const std::string stem = redacted_stem(file_stem(original), targets, labeled);
  return stem + (util::text::trim(suffix).empty() ? std::string("_redacted") : suffix);
}

struct BulkRun {
  AppState& state;
  const BulkExportRedactedRequest& request;
  const CommandArgs& args;  // its token and deadline bound every wait on the user's folders
};

Outcome export_one(BulkRun& run, const std::string& job_id) {
  Outcome out;
  out.job_id = job_id;
  auto loaded = run_blocking("bulk load", [&] {
    return run.state.db->with([&](db::Conn& c) -> Result<JobAndRows> {
      auto job = TRY(jobs::load_job(c, job_id));
      if (!job) return err("job not found: " + job_id);
      auto rows = TRY(query_rows(c, job_id, {"prepare bulk join", "query bulk join", "decode bulk row"}));
      return JobAndRows{std::move(*job), std::move(rows)};
    });
  });
  if (!loaded) {
    out.error = loaded.error();
    return out;
  }
  out.job_name = loaded->job.name;
  if (loaded->job.source_kind == "audio") {
    out.job_id = loaded->job.id;
    out.status = "skipped_audio";
    return out;
  }
  const bool any_confirmed =
      std::any_of(loaded->rows.begin(), loaded->rows.end(), [](const auto& r) { return r.user_confirmed; });
  if (!any_confirmed && run.request.skip_clean && !run.request.include_suggested) {
    out.job_id = loaded->job.id;
    out.status = "skipped_no_confirmed";
    return out;
  }
  auto fail = [&](std::string message) {
    out.error = std::move(message);
    return out;
  };
  const std::string& original = loaded->job.original_path;
  const std::string ext = file_extension(fs::path(original));
  const auto mode = mode_for_extension(ext);
  if (!mode) return fail(fmt::format("unsupported source extension {} (expected docx/txt/md/srt/vtt)", ext));
  auto source = util::outside::run_result(
      "read the original",
      [original]() -> Result<std::string> {
        auto bytes = read_whole(original);
        if (!bytes) return err("read original: " + bytes.error());
        return bytes;
      },
      run.args.cancel(), run.args.deadline(), util::outside::kWriteWait);
  if (!source) return fail(source.error());
  const Targets targets = build_targets(loaded->rows, run.request.include_suggested, source->size());
  if (auto placeable = check_placeable(targets, loaded->job.name); !placeable) return fail(placeable.error());
  const std::string base = copy_base_name(original, targets.targets, run.request.labeled, run.request.suffix);
  const fs::path output = fs::path(run.request.output_folder) / fmt::format("{}.{}", base, ext);
  const auto collide = util::outside::run(
      "look at the output folder", [original, output] { return paths_collide(original, output); }, run.args.cancel(),
      run.args.deadline());
  if (!collide) return fail(collide.error());
  if (*collide) return fail("output path collides with original — would overwrite source");
  auto copy = run_blocking("apply", [&] { return apply(*mode, *source, targets, run.request.labeled); });
  if (!copy) return fail(copy.error());
  if (auto applied = check_applied(targets, *copy, loaded->job.name); !applied) return fail(applied.error());
  // The folder holds files that are not ours (other jobs' sources among them): a name in use there
  // gets the next free " (n)", taken in the same step that writes the copy.
  auto written = util::outside::run_result(
      "write the redacted copy",
      [output, bytes = copy->bytes] { return export_::write_export_file(output, bytes, util::TakenName::next_free); },
      run.args.cancel(), run.args.deadline(), util::outside::kWriteWait);
  if (!written) return fail(written.error());
  const std::string path_text = util::text::lossy_path_text(*written);
  // The copy is on disk: failing to record it on the job does not undo the export.
  (void)run_blocking("mark", [&] {
    return run.state.db->with([&](db::Conn& c) { return mark_redacted_export(c, loaded->job.id, path_text); });
  });
  out.job_id = loaded->job.id;
  out.status = "ok";
  out.output_path = path_text;
  out.applied_count = copy->applied_count;
  out.warnings = std::move(copy->warnings);
  return out;
}

Result<Json> bulk_export_redacted_jobs(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get<BulkExportRedactedRequest>("request"));
  // Every copy's name ends in the suffix: one that climbs out of the chosen folder writes nothing.
  TRY_CTX(util::check_name_part("suffix", request.suffix), "bulk redacted export");
  // Never resolved against the working folder.
  if (!fs::path(request.output_folder).is_absolute())
    return err(fmt::format("bulk redacted export: output folder must be an absolute path: {}", request.output_folder));
  BulkRun run{s, request, a};
  const auto folder = TRY(util::outside::stat(request.output_folder, a.cancel(), a.deadline()));
  if (!folder || folder->type != fs::file_type::directory) {
    return err(fmt::format("bulk redacted export: output folder does not exist: {}", request.output_folder));
  }
  Json results = Json::array();
  const std::size_t n = request.job_ids.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Shutdown and the deadline end the run between copies: each copy already written is whole.
    if (a.cancel().is_cancelled()) {
      return err(fmt::format("bulk redacted export stopped: {} — {} of {} jobs were done",
                             util::runtime::stop_cause(a.deadline()), k, n));
    }
    const std::string& id = request.job_ids[k];
    app::emit_transcription_event(
        *s.events, app::event::Progress{"redact-export", static_cast<double>(k) / static_cast<double>(n) * 100.0, id});
    results.push_back(outcome_json(export_one(run, id)));
  }
  app::emit_transcription_event(*s.events, app::event::Progress{"redact-export", 100.0, std::nullopt});
  Json out = Json::object();
  out["results"] = std::move(results);
  return out;
}

// With a request naming a job, the answer also holds `base_name`: the name the single-job save
// dialog suggests for that job's copy, without its extension, built as a bulk copy's name is from
// the default suffix, so that no value the copy loses stays in its suggested name.
Result<Json> get_redact_export_defaults(const CommandArgs& a, AppState& s) {
  const auto request = TRY(a.get_optional<RedactedNameRequest>("request"));
  const auto settings = s.settings->read();
  Json out = Json::object();
  out["marker_style"] = settings.redact_export_default_marker;
  out["suffix"] = settings.redact_export_default_suffix;
  if (!request) return out;
  auto loaded = TRY(run_blocking("redacted name load", [&] {
    return s.db->with([&](db::Conn& c) -> Result<JobAndRows> {
      auto job = TRY(jobs::load_job(c, request->job_id));
      if (!job) return err("job not found: " + request->job_id);
      auto rows = TRY(query_rows(c, request->job_id,
                                 {"prepare redacted name join", "query redacted name join", "decode redacted name row"}));
      return JobAndRows{std::move(*job), std::move(rows)};
    });
  }));
  // A stored suffix that could lead out of a folder (a settings file edited by hand) suggests none.
  TRY_CTX(util::check_name_part("the default suffix", settings.redact_export_default_suffix),
          "redacted export defaults");
  // Only the literals count here: no window is applied to a file name.
  const Targets targets = build_targets(loaded.rows, request->include_suggested, std::numeric_limits<std::size_t>::max());
  out["base_name"] = copy_base_name(loaded.job.original_path, targets.targets, request->labeled,
                                    settings.redact_export_default_suffix);
  return out;
}

}  // namespace

std::optional<TextFormat> text_format_for_extension(std::string_view extension) {
  const std::string ext = util::to_lower(extension);
  if (ext == "txt") return TextFormat::txt;
  if (ext == "md" || ext == "markdown") return TextFormat::markdown;
  if (ext == "srt") return TextFormat::srt;
  if (ext == "vtt") return TextFormat::vtt;
  return std::nullopt;
}

std::optional<std::string_view> redaction_literal(std::string_view text, std::int64_t start, std::int64_t end) {
  if (start < 0 || end < 0 || end < start || text.empty()) return std::nullopt;
  std::optional<std::size_t> start_byte, end_byte;
  std::int64_t units = 0;
  std::size_t i = 0;
  for (;;) {
    if (units == start && !start_byte) start_byte = i;
    if (units == end && !end_byte) end_byte = i;
    if (i >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += std::min(len, text.size() - i);
  }
  if (!start_byte || !end_byte) return std::nullopt;
  return text.substr(*start_byte, *end_byte - *start_byte);
}

void register_commands(app::CommandTable& table) {
  table.add("export_redacted_job", app::OwnTask{app::deadlines::user_folder}, {"request"}, export_redacted_job);
  table.add("bulk_export_redacted_jobs", app::OwnTask{app::deadlines::copy}, {"request"}, bulk_export_redacted_jobs);
  table.add("get_redact_export_defaults", Dispatch::task, {"request"}, get_redact_export_defaults);
  register_record_commands(table);
  register_detect_commands(table);
}

}  // namespace talvora_offline_lib::redact_export
