/*
 * Stores meeting preps and their attached files in SQL tables and converts them to and from JSON.
 * A decoded save request goes to save_prep, which encodes the people and vocabulary lists as JSON
 * text, writes the row and reads it back. Single lookups and the upcoming list both build their
 * records through map_meeting_prep_row, so the column order is fixed in one place. File rows come
 * out of list_files without any disk check; a later call to one of the with_file_states functions
 * fills in whether each file is there. The only state shared between calls, apart from SQL strings
 * built once, is the replaceable file probe, guarded by its own mutex.
 */
#include "preps/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "db/tx.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::preps {

namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::preps";
}  // namespace
namespace json = util::json;

namespace {

// An absent value becomes an explicit null, so the key stays in the object; PrepTerm's optional
// keys are left out instead.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// nlohmann's dump throws on text that is not valid UTF-8; catching it here lets a bad name or term
// reach the caller as an ordinary error.
Result<std::string> dump(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// The decode error is dropped, so a caller cannot tell a damaged text from a stored empty list.
template <typename T>
std::vector<T> decode_list_or_empty(std::string_view text) {
  auto parsed = json::decode_text<std::vector<T>>(text);
  return parsed ? std::move(*parsed) : std::vector<T>{};
}

}  // namespace

// ---- JSON

Json to_json(const PrepTerm& t) {
  // This is also the form kept in vocabulary_json, so a renamed key here must still be readable by
  // decode_json for rows already stored. An absent kind or count, and a false chosen, write no
  // key.
  Json j = Json::object();
  j["term"] = t.term;
  j["source"] = t.source;
  j["ticked"] = t.ticked;
  if (t.kind) j["kind"] = *t.kind;
  if (t.count) j["count"] = *t.count;
  if (t.chosen) j["chosen"] = true;
  return j;
}

Json to_json(const FileTerm& t) { return Json{{"term", t.term}, {"kind", t.kind}, {"count", t.count}}; }

// Json is the ordered variant, so the keys come out in the order they are assigned here.
Json to_json(const MeetingPrep& p) {
  Json vocabulary = Json::array();
  for (const auto& t : p.vocabulary) vocabulary.push_back(to_json(t));
  Json j = Json::object();
  j["id"] = p.id;
  j["title"] = p.title;
  j["planned_at"] = or_null(p.planned_at);
  j["notes_md"] = p.notes_md;
  j["language"] = or_null(p.language);
  j["folder_id"] = or_null(p.folder_id);
  j["people"] = p.people;
  j["vocabulary"] = std::move(vocabulary);
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
  j["context_md"] = p.context_md;
  j["context_updated_at"] = or_null(p.context_updated_at);
  j["context_updated_by"] = or_null(p.context_updated_by);
  j["made_by"] = or_null(p.made_by);
  return j;
}

// Writes `exists` as it stands in the struct, which for rows fresh from list_files is false until
// a file check has run.
Json to_json(const PrepFile& f) {
  Json terms = Json::array();
  for (const auto& t : f.terms) terms.push_back(to_json(t));
  Json j = Json::object();
  j["path"] = f.path;
  j["display_name"] = f.display_name;
  j["terms"] = std::move(terms);
  j["library_job_id"] = or_null(f.library_job_id);
  j["added_at"] = f.added_at;
  j["exists"] = f.exists;
  return j;
}

Json to_json(const PrepWithFiles& p) {
  Json j = to_json(p.prep);
  Json files = Json::array();
  for (const auto& f : p.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  return j;
}

Json to_json(const PrepSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["planned_at"] = or_null(s.planned_at);
  j["term_count"] = s.term_count;
  return j;
}

Status decode_json(const json::Value& v, PrepTerm& out) {
  json::RecordReader r(v, "struct PrepTerm", {"term", "source", "ticked", "kind", "count", "chosen"});
  TRY(r.required("term", out.term));
  TRY(r.required("source", out.source));
  TRY(r.required("ticked", out.ticked));
  TRY(r.optional("kind", out.kind));
  TRY(r.optional("count", out.count));
  // to_json leaves the key out when the flag is false, so a missing key has to read as false, also
  // when `out` held another value before.
  out.chosen = false;
  TRY(r.defaulted("chosen", out.chosen));
  return r.finish();
}

Status decode_json(const json::Value& v, FileTerm& out) {
  json::RecordReader r(v, "struct FileTerm", {"term", "kind", "count"});
  TRY(r.required("term", out.term));
  TRY(r.required("kind", out.kind));
  TRY(r.required("count", out.count));
  return r.finish();
}

// Only the title is required. A request without an id is what save_prep takes as a new prep.
Status decode_json(const json::Value& v, SavePrep& out) {
  json::RecordReader r(v, "struct SavePrep",
                       {"id", "title", "planned_at", "notes_md", "language", "folder_id", "people", "vocabulary",
                        "context_md"});
  TRY(r.optional("id", out.id));
  TRY(r.required("title", out.title));
  TRY(r.optional("planned_at", out.planned_at));
  TRY(r.defaulted("notes_md", out.notes_md));
  TRY(r.optional("language", out.language));
  TRY(r.optional("folder_id", out.folder_id));
  TRY(r.defaulted("people", out.people));
  TRY(r.defaulted("vocabulary", out.vocabulary));
  TRY(r.optional("context_md", out.context_md));
  return r.finish();
}

std::vector<PrepTerm> deserialize_prep_terms(std::string_view text) { return decode_list_or_empty<PrepTerm>(text); }
std::vector<std::string> parse_string_list_json(std::string_view text) {
  return decode_list_or_empty<std::string>(text);
}
std::vector<FileTerm> parse_file_terms_json(std::string_view text) { return decode_list_or_empty<FileTerm>(text); }

// Building the array cannot reject a term; the error comes from dump, for instance when a term is
// not valid UTF-8.
Result<std::string> serialize_prep_terms(const std::vector<PrepTerm>& terms) {
  Json j = Json::array();
  for (const auto& t : terms) j.push_back(to_json(t));
  return dump(j);
}

Result<std::string> serialize_file_terms(const std::vector<FileTerm>& terms) {
  Json j = Json::array();
  for (const auto& t : terms) j.push_back(to_json(t));
  return dump(j);
}

// ---- readers

Result<MeetingPrep> map_meeting_prep_row(const db::Stmt& st) {
  // The indexes follow the order of kPrepColumns. A column added or moved there must be added or
  // moved here too, or values land in the wrong fields.
  MeetingPrep p;
  p.id = TRY(st.get<std::string>(0));
  p.title = TRY(st.get<std::string>(1));
  p.planned_at = TRY(st.get<std::optional<std::int64_t>>(2));
  p.notes_md = TRY(st.get<std::string>(3));
  p.language = TRY(st.get<std::optional<std::string>>(4));
  p.folder_id = TRY(st.get<std::optional<std::string>>(5));
  p.people = parse_string_list_json(TRY(st.get<std::string>(6)));
  p.vocabulary = deserialize_prep_terms(TRY(st.get<std::string>(7)));
  p.created_at = TRY(st.get<std::int64_t>(8));
  p.updated_at = TRY(st.get<std::int64_t>(9));
  p.context_md = TRY(st.get<std::string>(10));
  p.context_updated_at = TRY(st.get<std::optional<std::int64_t>>(11));
  p.context_updated_by = TRY(st.get<std::optional<std::string>>(12));
  p.made_by = TRY(st.get<std::optional<std::string>>(13));
  return p;
}

Result<std::optional<MeetingPrep>> query_prep_row(db::Conn& conn, std::string_view sql, std::string_view param) {
  auto st = TRY(conn.prepare(sql));
  TRY(st.bind_all(param));
  // No row is a successful, empty answer; only a failing statement gives an error.
  if (!TRY(st.step())) return std::optional<MeetingPrep>{};
  return std::optional<MeetingPrep>(TRY(map_meeting_prep_row(st)));
}

Result<std::optional<MeetingPrep>> get_prep(db::Conn& conn, std::string_view prep_id) {
  // Built on the first call and reused afterwards; the column list is a compile-time constant, so
  // the text never changes.
  static const std::string sql = fmt::format("SELECT {} FROM meeting_preps WHERE id = ?1", kPrepColumns);
  return TRY_CTX(query_prep_row(conn, sql, prep_id), "get prep {}", prep_id);
}

Result<std::optional<MeetingPrep>> prep_for_job(db::Conn& conn, std::string_view job_id) {
  // When the job is missing or has no prep, the inner SELECT gives NULL, and a comparison with
  // NULL matches no row, so the answer is none without a separate check.
  static const std::string sql = fmt::format(
      "SELECT {} FROM meeting_preps WHERE id = (SELECT prep_id FROM jobs WHERE id = ?1)", kPrepColumns);
  return TRY_CTX(query_prep_row(conn, sql, job_id), "prep for job {}", job_id);
}

Result<std::optional<MeetingPrep>> prep_for_recording(db::Conn& conn, std::string_view recording_id) {
  // Works as prep_for_job does, with the link taken from recording_preps instead of jobs.
  static const std::string sql = fmt::format(
      "SELECT {} FROM meeting_preps WHERE id = (SELECT prep_id FROM recording_preps WHERE recording_id = ?1)",
      kPrepColumns);
  return TRY_CTX(query_prep_row(conn, sql, recording_id), "prep for recording {}", recording_id);
}

Result<std::vector<PrepFile>> list_files(db::Conn& conn, std::string_view prep_id) {
  // The text column is left out of the listing; file_texts reads it. The rowid settles the order
  // of files attached in the same millisecond.
  auto st = TRY_CTX(conn.prepare("SELECT path, display_name, terms_json, library_job_id, added_at FROM "
                                 "meeting_prep_files WHERE prep_id = ?1 ORDER BY added_at, rowid"),
                    "prepare list_files");
  TRY_CTX(st.bind_all(prep_id), "query list_files");
  std::vector<PrepFile> files;
  // Stepping and column reads share one lambda so that a failure in either gets the same "decode
  // prep file" context. False means the rows are used up.
  auto read = [&]() -> Result<bool> {
    if (!TRY(st.step())) return false;
    PrepFile f;
    f.path = TRY(st.get<std::string>(0));
    f.display_name = TRY(st.get<std::string>(1));
    f.terms = parse_file_terms_json(TRY(st.get<std::string>(2)));
    f.library_job_id = TRY(st.get<std::optional<std::string>>(3));
    f.added_at = TRY(st.get<std::int64_t>(4));
    files.push_back(std::move(f));
    return true;
  };
  while (TRY_CTX(read(), "decode prep file")) {
  }
  return files;
}

// ---- file states

namespace {
// Guards the probe in probe_slot. The probe is a function-local static, so it is constructed on
// first use.
std::mutex probe_mutex;
FileProbe& probe_slot() {
  static FileProbe probe;
  return probe;
}
}  // namespace

// The error_code overload does not throw for a missing or unreadable path; it answers false.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

void set_file_probe(FileProbe probe) {
  std::lock_guard lock(probe_mutex);
  probe_slot() = std::move(probe);
}

namespace {
// Hands out a copy, so the probe runs with the mutex released: a slow probe does not hold up
// set_file_probe, and replacing it does not disturb a check under way.
FileProbe current_probe() {
  std::lock_guard lock(probe_mutex);
  return probe_slot();
}
}  // namespace

bool probe_file(const std::string& path) {
  const FileProbe probe = current_probe();
  return probe ? probe(path) : is_regular_file(path);
}

void with_file_states(std::vector<PrepFile>& files) {
  // Taken once before the loop, so all files of one call are checked by the same probe.
  const FileProbe probe = current_probe();
  for (auto& f : files) f.exists = probe ? probe(f.path) : is_regular_file(f.path);
}

void with_file_states_until(std::vector<PrepFile>& files, const util::runtime::CancellationToken& cancel,
                            util::runtime::Deadline deadline) {
  if (files.empty()) return;
  // The checks may still be running after this function has returned, so they get their own copies
  // of the paths and the probe and never touch `files`.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  // The wait covers the whole list, not each file. With kFileCheckWait at 3000 ms, four files that
  // take 1000 ms each need 4000 ms, so all four are answered as missing, including those already
  // checked.
  auto states = util::outside::run(
      "check the meeting's files",
      [paths = std::move(paths), probe = current_probe()] {
        std::vector<bool> out;
        out.reserve(paths.size());
        for (const auto& p : paths) out.push_back(probe ? probe(p) : is_regular_file(p));
        return out;
      },
      cancel, deadline, kFileCheckWait);
  if (!states) {
    TLOG_WARN(kLogTarget, "prep file checks did not finish; the files are shown as missing", {"error", states.error()});
    for (auto& f : files) f.exists = false;
    return;
  }
  // The checks add one answer per path in list order, so index i belongs to files[i].
  for (std::size_t i = 0; i < files.size(); ++i) files[i].exists = (*states)[i];
}

bool probe_file_until(const std::string& path, const util::runtime::CancellationToken& cancel,
                      util::runtime::Deadline deadline) {
  // The path is captured by value because the check can outlive the caller's string.
  auto state = util::outside::run(
      "check the file", [path, probe = current_probe()] { return probe ? probe(path) : is_regular_file(path); }, cancel,
      deadline, kFileCheckWait);
  if (!state) {
    TLOG_WARN(kLogTarget, "prep file check did not finish; the file is shown as missing", {"error", state.error()});
    return false;
  }
  return *state;
}

// ---- writers

namespace {

// No language, a blank one and "auto" all become NULL in the row. " en " gives "en"; the
// comparison is exact, so "Auto" is kept as text.
std::optional<std::string> normalise_language(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string_view trimmed = util::text::trim(*language);
  if (trimmed.empty() || trimmed == "auto") return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Status save_context(db::Conn& conn, std::string_view prep_id, std::string_view content_md, std::string_view author) {
  auto changed = TRY_CTX(
      conn.execute(
          "UPDATE meeting_preps SET context_md = ?2, context_updated_at = ?3, context_updated_by = ?4 WHERE id = ?1",
          prep_id, content_md, util::now_ms(), author),
      "save context of prep {}", prep_id);
  // The update counts a matched row even when its values stay the same, so zero means that no prep
  // has this id.
  if (changed == 0) return err(fmt::format("prep {} not found", prep_id));
  return {};
}

Result<MeetingPrep> save_prep(db::Conn& conn, const SavePrep& request) {
  const std::int64_t now = util::now_ms();
  // An id the table does not hold yet is not an error: the insert below creates the prep under it.
  const std::string id = request.id ? *request.id : util::new_uuid_v4();
  // Both lists are encoded before the transaction begins, so an encoding failure returns with
  // nothing opened.
  const std::string people = TRY_CTX(dump(Json(request.people)), "encode people");
  const std::string vocabulary = TRY_CTX(serialize_prep_terms(request.vocabulary), "encode vocabulary");
  const auto language = normalise_language(request.language);

  // One transaction: a failure part-way leaves no half-saved prep behind.
  auto tx = TRY_CTX(db::Tx::begin(conn), "save prep begin");
  // ?9 fills both times on insert, while the conflict branch sets only updated_at. created_at,
  // made_by and the context columns are not in that branch and keep their values when an existing
  // prep is saved.
  TRY_CTX(conn.execute("INSERT INTO meeting_preps (id, title, planned_at, notes_md, language, folder_id, people_json, "
                       "vocabulary_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
                       "ON CONFLICT(id) DO UPDATE SET title = ?2, planned_at = ?3, notes_md = ?4, language = ?5, "
                       "folder_id = ?6, people_json = ?7, vocabulary_json = ?8, updated_at = ?9",
                       id, request.title, request.planned_at, request.notes_md, language, request.folder_id, people,
                       vocabulary, now),
          "save prep {}", id);
  // For an existing prep the context in the request is ignored; save_context is the way to change
  // it. A blank context is skipped, so it records no author or time.
  if (!request.id && request.context_md) {
    std::string_view context = util::text::trim(*request.context_md);
    if (!context.empty()) TRY(save_context(conn, id, context, "user"));
  }
  // Read back inside the transaction, so the answer also carries the columns the request does not
  // set, and a failed read returns before the commit.
  auto saved = TRY(get_prep(conn, id));
  if (!saved) return err(fmt::format("prep {} vanished after saving", id));
  TRY_CTX(tx.commit(), "save prep commit");
  return std::move(*saved);
}

Result<std::vector<PrepSummary>> list_upcoming(db::Conn& conn) {
  // "planned_at IS NULL" is 0 for dated preps and 1 for undated ones, which puts the undated last:
  // planned times 200, none and 100 come out as 100, 200, none.
  static const std::string sql = fmt::format(
      "SELECT {} FROM meeting_preps p WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.prep_id = p.id) "
      "ORDER BY p.planned_at IS NULL, p.planned_at, p.created_at",
      kPrepColumns);
  auto st = TRY_CTX(conn.prepare(sql), "prepare list_upcoming");
  std::vector<PrepSummary> out;
  while (TRY_CTX(st.step(), "decode prep row")) {
    auto prep = TRY_CTX(map_meeting_prep_row(st), "decode prep row");
    // The count is that of the hotword list, not of the vocabulary. One person "Kim" with ticked
    // terms "kim" and "API" and an unticked "draft" gives 2.
    out.push_back({prep.id, prep.title, prep.planned_at, prep_hotwords(prep).size()});
  }
  return out;
}

// An unknown id deletes nothing and still succeeds, as the row count is not looked at.
Status delete_prep(db::Conn& conn, std::string_view prep_id) {
  TRY_CTX(conn.execute("DELETE FROM meeting_preps WHERE id = ?1", prep_id), "delete prep {}", prep_id);
  return {};
}

Status touch_prep(db::Conn& conn, std::string_view prep_id) {
  TRY_CTX(conn.execute("UPDATE meeting_preps SET updated_at = ?2 WHERE id = ?1", prep_id, util::now_ms()),
          "touch prep {}", prep_id);
  return {};
}

Status upsert_prep_file(db::Conn& conn, std::string_view prep_id, std::string_view path, std::string_view display_name,
                        std::string_view text, const std::vector<FileTerm>& terms) {
  const std::string terms_json = TRY_CTX(serialize_file_terms(terms), "encode terms");
  // The conflict branch leaves added_at alone, so a file attached again keeps its place in
  // list_files and file_texts.
  TRY_CTX(conn.execute("INSERT INTO meeting_prep_files (prep_id, path, display_name, text, terms_json, added_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(prep_id, path) DO UPDATE SET display_name = ?3, "
                       "text = ?4, terms_json = ?5",
                       prep_id, path, display_name, text, terms_json, util::now_ms()),
          "attach {} to prep {}", path, prep_id);
  // Comes last, so a failed attach returns without moving the prep's updated_at.
  return touch_prep(conn, prep_id);
}

// Uses the same ordering as list_files, so without a change in between, text i belongs to file i.
// Keep the two ORDER BY clauses alike.
Result<std::vector<std::string>> file_texts(db::Conn& conn, std::string_view prep_id) {
  auto st = TRY_CTX(conn.prepare("SELECT text FROM meeting_prep_files WHERE prep_id = ?1 ORDER BY added_at, rowid"),
                    "prepare file_texts");
  TRY_CTX(st.bind_all(prep_id), "query file_texts");
  std::vector<std::string> texts;
  while (TRY_CTX(st.step(), "query file_texts")) texts.push_back(TRY_CTX(st.get<std::string>(0), "decode file text"));
  return texts;
}

// Notes " A " over current text "\n B" give "A", the divider and "B". Merging the same notes again
// finds "A" in the result and returns it unchanged, so repeating the merge does not stack copies.
std::string merge_prep_notes(std::string_view prep_notes, std::string_view current) {
  const std::string_view seed = util::text::trim(prep_notes);
  if (seed.empty() || current.find(seed) != std::string_view::npos) return std::string(current);
  const std::string_view trimmed = util::text::trim(current);
  if (trimmed.empty()) return std::string(seed);
  // `trimmed` is a view into `current`, so the pointer difference is the length of the leading
  // white space. For "\n B\n" it is 2 and `rest` is "B\n": the end of the text is kept as typed.
  const std::string_view rest = current.substr(static_cast<std::size_t>(trimmed.data() - current.data()));
  return fmt::format("{}\n\n---\n\n{}", seed, rest);
}

std::vector<std::string> prep_hotwords(const MeetingPrep& prep) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string_view text) {
    std::string_view trimmed = util::text::trim(text);
    // An entry with a comma is dropped whole, not split: "Berg, Kim" adds nothing.
    if (trimmed.empty() || trimmed.find(',') != std::string_view::npos) return;
    // The lower-cased form serves only as the key for finding duplicates; the list gets the
    // spelling as entered.
    if (!seen.insert(util::to_lower(trimmed)).second) return;
    out.emplace_back(trimmed);
  };
  // People go first, so when a person and a ticked term differ only in case, the person's spelling
  // is the one kept.
  for (const auto& person : prep.people) take(person);
  for (const auto& t : prep.vocabulary)
    if (t.ticked) take(t.term);
  return out;
}

}  // namespace talvora_offline_lib::preps
