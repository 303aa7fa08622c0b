/*
 * Collects what an export needs from the library database and, for media files, from the disk.
 * Planning has two stages: rows are read inside db.with, then media paths are probed outside it.
 * Reading one project runs a chain of queries on a single connection and fills a ProjectBundle
 * part by part; the first failing step ends the read without a partial result. Lambdas called on
 * the spot confine a TRY failure to the lambda, so that TRY_CTX can then add the job or folder id
 * to the error.
 */
#include "transfer/store/reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "db/db_state.hpp"
#include "jobs/project_columns.hpp"
#include "transfer/files.hpp"
#include "util/text.hpp"
#include "vocabulary/store.hpp"

namespace talvora_offline_lib::transfer::store {

namespace fs = std::filesystem;
using namespace bundle;

// An unknown id or a failed query ends the whole call, while a job without segments is only
// reported by name. For the ids a, b, a, where b has no segments, the result is one entry for a,
// and b's name in without_transcript.
Result<ExportPlanRows> read_plan_rows(db::Conn& conn, const std::vector<std::string>& job_ids) {
  ExportPlanRows rows;
  std::set<std::string> seen;
  for (const auto& id : job_ids) {
    // A project goes into a bundle once, however often it was asked for.
    if (!seen.insert(id).second) continue;
    auto job = TRY(jobs::load_job(conn, id));
    if (!job) return err(fmt::format("job not found: {}", id));
    auto counted = [&]() -> Result<std::int64_t> {
      auto st = TRY(conn.prepare("SELECT COUNT(*) FROM segments WHERE job_id = ?1"));
      TRY(st.bind_all(id));
      if (!TRY(st.step())) return 0;
      return TRY(st.get<std::int64_t>(0));
    }();
    const std::int64_t segments = TRY_CTX(counted, "count segments for {}", id);
    // The duplicate check has already run, so a job without segments that was asked for twice is
    // still named once.
    if (segments == 0) {
      rows.without_transcript.push_back(job->name);
      continue;
    }
    rows.entries.push_back({job->id, job->name, job->original_path, job->local_copy_path});
  }
  return rows;
}

std::optional<fs::path> job_media_source(const std::string& original_path,
                                         const std::optional<std::string>& local_copy_path) {
  // Noted before the disk is touched, and under the local copy's path when one is stored, even if
  // the lookup then falls back to the original.
  note_file_step(FileStep::media_lookup, local_copy_path.value_or(original_path));
  std::error_code ec;
  // The overload of status that takes an error code does not throw for a missing file or a refused
  // folder; it gives a type that is not regular, and the lookup moves on to the original path.
  if (local_copy_path && !local_copy_path->empty() && fs::is_regular_file(fs::status(*local_copy_path, ec))) {
    return fs::path(*local_copy_path);
  }
  if (!original_path.empty() && fs::is_regular_file(fs::status(original_path, ec))) return fs::path(original_path);
  return std::nullopt;
}

Result<ExportPlan> plan_export(const db::DbState& db, const std::vector<std::string>& job_ids, bool include_media) {
  // The rows under the lock; the media files are looked at after it is released, so a slow disk
  // never holds up the library.
  ExportPlanRows rows = TRY(db.with([&](db::Conn& c) { return read_plan_rows(c, job_ids); }));
  ExportPlan plan;
  plan.without_transcript = std::move(rows.without_transcript);
  for (auto& row : rows.entries) {
    // media_path starts as none, and a lookup that finds nothing leaves it so: the project stays
    // in the plan without its media instead of failing the export.
    ExportPlanEntry entry{row.job_id, row.name, std::nullopt};
    if (include_media) entry.media_path = job_media_source(row.original_path, row.local_copy_path);
    plan.entries.push_back(std::move(entry));
  }
  return plan;
}

// Climbs through parent_id, collecting the innermost name first, and reverses the list at the end.
// For Interviews inside 2024 inside Work, the loop collects Interviews, 2024, Work, and the caller
// gets Work, 2024, Interviews.
Result<std::vector<std::string>> folder_path_names(db::Conn& conn, const std::optional<std::string>& folder_id) {
  std::vector<std::string> names;
  if (!folder_id) return names;
  std::string current = *folder_id;
  // The bound also ends the climb when parent links form a loop; without it such rows would keep
  // this running forever.
  for (std::size_t i = 0; i < kMaxFolderDepth; ++i) {
    auto step = [&]() -> Result<std::optional<std::pair<std::string, std::optional<std::string>>>> {
      auto st = TRY(conn.prepare("SELECT name, parent_id FROM folders WHERE id = ?1"));
      TRY(st.bind_all(current));
      if (!TRY(st.step())) return std::nullopt;
      return std::make_pair(TRY(st.get<std::string>(0)), TRY(st.get<std::optional<std::string>>(1)));
    }();
    auto found = TRY_CTX(step, "read folder {}", current);
    // A folder id without a row is no error: the names gathered below it are kept, and if the very
    // first folder is missing the list is empty.
    if (!found) break;
    names.push_back(std::move(found->first));
    if (!found->second) break;
    current = *found->second;
  }
  std::reverse(names.begin(), names.end());
  return names;
}

namespace {

// The columns are read back by position, so this list and jobs::read_project_columns, called below
// from column 0, must agree on the columns and their order.
const std::string& job_select() {
  static const std::string sql = "SELECT " + jobs::project_column_list() + " FROM jobs WHERE id = ?1";
  return sql;
}

Result<BundleJob> map_bundle_job_row(const db::Stmt& st) {
  BundleJob j;
  TRY(jobs::read_project_columns(st, 0, j));
  // Derived from the path rather than selected, so it has to come after the columns are read.
  j.original_file_name = original_file_name_of(j.original_path);
  return j;
}

// Runs one row query for the job and maps every row with `map`.
template <typename T, typename Map>
Result<std::vector<T>> query_rows(db::Conn& conn, std::string_view sql, std::string_view table, std::string_view kind,
                                  const std::string& job_id, Map map) {
  // The query must take the job id as its only parameter. No matching rows give an empty list; a
  // row that fails to decode discards those already mapped.
  auto st = TRY_CTX(conn.prepare(sql), "prepare {}", table);
  TRY_CTX(st.bind_all(job_id), "query {}", table);
  std::vector<T> rows;
  while (TRY_CTX(st.step(), "query {}", table)) rows.push_back(TRY_CTX(map(st), "decode {} row", kind));
  return rows;
}

}  // namespace

// The parts are read by separate queries that refer to each other by segment id, so the caller
// must keep the connection to itself for the whole call. Only the job's row has to exist; the
// lists may be empty and the notes absent.
Result<ProjectBundle> read_project_bundle(db::Conn& conn, const std::string& job_id) {
  ProjectBundle p;
  p.job_id = job_id;
  {
    auto st = TRY_CTX(conn.prepare(job_select()), "read job {}", job_id);
    TRY_CTX(st.bind_all(job_id), "read job {}", job_id);
    if (!TRY_CTX(st.step(), "read job {}", job_id)) return err(fmt::format("job not found: {}", job_id));
    p.job = TRY_CTX(map_bundle_job_row(st), "read job {}", job_id);
  }
  // A null folder_id and a missing row are kept apart: null means the job is in no folder and
  // gives an empty folder_path, while a missing row is an error.
  auto folder_row = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT folder_id FROM jobs WHERE id = ?1"));
    TRY(st.bind_all(job_id));
    if (!TRY(st.step())) return err("no row");
    return TRY(st.get<std::optional<std::string>>(0));
  }();
  const std::optional<std::string> folder_id = TRY_CTX(folder_row, "read folder_id for {}", job_id);
  p.folder_path = TRY(folder_path_names(conn, folder_id));

  p.speakers = TRY(query_rows<BundleSpeaker>(
      conn, "SELECT speaker_key, display_name, color FROM speakers WHERE job_id = ?1 ORDER BY speaker_key ASC",
      "speakers", "speaker", job_id, [](const db::Stmt& st) -> Result<BundleSpeaker> {
        return BundleSpeaker{TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)),
                             TRY(st.get<std::optional<std::string>>(2))};
      }));
  // The id breaks ties between segments that share a position, so repeated exports of unchanged
  // rows list them in the same order.
  p.segments = TRY(query_rows<BundleSegment>(
      conn,
      "SELECT id, position, start_seconds, end_seconds, speaker_key, text, edited, edit_version, words_json, source "
      "FROM segments WHERE job_id = ?1 ORDER BY position ASC, id ASC",
      "segments", "segment", job_id, [](const db::Stmt& st) -> Result<BundleSegment> {
        BundleSegment s;
        s.id = TRY(st.get<std::int64_t>(0));
        s.position = TRY(st.get<std::int64_t>(1));
        s.start_seconds = TRY(st.get<double>(2));
        s.end_seconds = TRY(st.get<double>(3));
        s.speaker_key = TRY(st.get<std::string>(4));
        s.text = TRY(st.get<std::string>(5));
        s.edited = TRY(st.get<std::int64_t>(6)) != 0;
        s.edit_version = TRY(st.get<std::int64_t>(7));
        // Null and empty text become the same here; the record does not tell them apart.
        s.words_json = TRY(st.get<std::optional<std::string>>(8)).value_or("");
        s.source = TRY(st.get<std::string>(9));
        return s;
      }));
  p.highlights = TRY(query_rows<BundleHighlight>(
      conn,
      "SELECT segment_id, start_char, end_char, color, note, created_at FROM highlights WHERE job_id = ?1 "
      "ORDER BY segment_id ASC, start_char ASC",
      "highlights", "highlight", job_id, [](const db::Stmt& st) -> Result<BundleHighlight> {
        // Filled by position: the SELECT list, the column numbers and the field order have to
        // change together. Neighbouring offsets have the same type, so a swap would compile
        // unnoticed.
        return BundleHighlight{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2)),
                               TRY(st.get<std::string>(3)), TRY(st.get<std::optional<std::string>>(4)),
                               TRY(st.get<std::int64_t>(5))};
      }));
  p.redactions = TRY(query_rows<BundleRedaction>(
      conn,
      "SELECT segment_id, start_char, end_char, start_ms, end_ms, entity_type, user_confirmed, covered_text "
      "FROM redactions WHERE job_id = ?1 ORDER BY segment_id ASC, start_char ASC",
      "redactions", "redaction", job_id, [](const db::Stmt& st) -> Result<BundleRedaction> {
        return BundleRedaction{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2)),
                               TRY(st.get<std::int64_t>(3)), TRY(st.get<std::int64_t>(4)), TRY(st.get<std::string>(5)),
                               TRY(st.get<std::int64_t>(6)) != 0, TRY(st.get<std::optional<std::string>>(7))};
      }));
  // The job is reached through the segment, so a translation whose segment is gone is left out.
  // Sorting by language first keeps each language's rows together, in segment order.
  p.translations = TRY(query_rows<BundleTranslation>(
      conn,
      "SELECT t.segment_id, t.target_lang, t.text, t.edited, t.edit_version, t.created_at, t.updated_at FROM "
      "segment_translations t JOIN segments s ON s.id = t.segment_id WHERE s.job_id = ?1 ORDER BY t.target_lang ASC, "
      "s.position ASC",
      "translations", "translation", job_id, [](const db::Stmt& st) -> Result<BundleTranslation> {
        return BundleTranslation{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::string>(1)), TRY(st.get<std::string>(2)),
                                 TRY(st.get<std::int64_t>(3)) != 0, TRY(st.get<std::int64_t>(4)),
                                 TRY(st.get<std::int64_t>(5)), TRY(st.get<std::int64_t>(6))};
      }));
  p.document_chunks = TRY(query_rows<BundleDocumentChunk>(
      conn,
      "SELECT d.segment_id, d.page, d.byte_start, d.byte_end, d.heading FROM document_chunks d JOIN segments s ON "
      "s.id = d.segment_id WHERE s.job_id = ?1 ORDER BY s.position ASC",
      "document_chunks", "document chunk", job_id, [](const db::Stmt& st) -> Result<BundleDocumentChunk> {
        return BundleDocumentChunk{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::optional<std::int64_t>>(1)),
                                   TRY(st.get<std::optional<std::int64_t>>(2)),
                                   TRY(st.get<std::optional<std::int64_t>>(3)),
                                   TRY(st.get<std::optional<std::string>>(4))};
      }));
  auto notes = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT content_md FROM meeting_notes WHERE job_id = ?1"));
    TRY(st.bind_all(job_id));
    if (!TRY(st.step())) return std::nullopt;
    return TRY(st.get<std::string>(0));
  }();
  std::optional<std::string> notes_text = TRY_CTX(notes, "read meeting notes for {}", job_id);
  // Trimming only decides whether there are notes: text of white space alone counts as none, and
  // anything else goes into the record with its outer white space intact.
  if (notes_text && !util::text::trim(*notes_text).empty()) p.meeting_notes_md = std::move(notes_text);
  // The scope filter keeps out terms that belong to anything but this job. NOCASE ignores the case
  // of ASCII letters, giving apple, Berlin, cat where a plain sort would put Berlin first.
  p.vocabulary = TRY(query_rows<BundleVocabTerm>(
      conn,
      "SELECT term, kind, variants FROM vocabulary WHERE scope_kind = 'job' AND scope_id = ?1 ORDER BY term COLLATE "
      "NOCASE ASC",
      "vocabulary", "vocabulary term", job_id, [](const db::Stmt& st) -> Result<BundleVocabTerm> {
        return BundleVocabTerm{TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)),
                               vocabulary::decode_variants(TRY(st.get<std::optional<std::string>>(2)).value_or(""))};
      }));
  return p;
}

// One with call spans all the queries, so the lock is not released between reading the segments
// and reading the rows that point to them.
Result<ProjectBundle> read_project_bundle(const db::DbState& db, const std::string& job_id) {
  return db.with([&](db::Conn& c) { return read_project_bundle(c, job_id); });
}

}  // namespace talvora_offline_lib::transfer::store
