#pragma once
// The meeting-prep store: prep records and their JSON forms, reading a prep (by id, by job, by
// recording), its linked files, saving, listing the upcoming preps, deleting, and a prep's hotword
// list. Every operation takes the open connection; the caller holds the DbState lock. Nothing here
// asks the file system anything: with_file_states does that, after the caller let go of the lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime/cancellation.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::preps {

using Json = nlohmann::ordered_json;

// One vocabulary entry; only ticked terms become hotwords.
struct PrepTerm {
  std::string term;
  std::string source;
  bool ticked = false;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> count;
  bool chosen = false;
  bool operator==(const PrepTerm&) const = default;
};

// A candidate term found in an attached file.
struct FileTerm {
  std::string term;
  std::string kind;  // "name", "acronym" or "word"
  std::uint32_t count = 0;
  bool operator==(const FileTerm&) const = default;
};

struct MeetingPrep {
  std::string id;
  std::string title;
  std::optional<std::int64_t> planned_at;
  std::string notes_md;
  std::optional<std::string> language;
  std::optional<std::string> folder_id;
  std::vector<std::string> people;
  std::vector<PrepTerm> vocabulary;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string context_md;
  std::optional<std::int64_t> context_updated_at;
  std::optional<std::string> context_updated_by;
  std::optional<std::string> made_by;
};

struct PrepFile {
  std::string path;
  std::string display_name;
  std::vector<FileTerm> terms;
  std::optional<std::string> library_job_id;
  std::int64_t added_at = 0;
  bool exists = false;  // never stored: set by with_file_states
};

struct PrepWithFiles {
  MeetingPrep prep;
  std::vector<PrepFile> files;
};

struct PrepSummary {
  std::string id;
  std::string title;
  std::optional<std::int64_t> planned_at;
  std::uint64_t term_count = 0;
};

// What a caller asks to save; no id makes a new prep.
struct SavePrep {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::int64_t> planned_at;
  std::string notes_md;
  std::optional<std::string> language;
  std::optional<std::string> folder_id;
  std::vector<std::string> people;
  std::vector<PrepTerm> vocabulary;
  std::optional<std::string> context_md;  // only for a new prep
};

// The column list of every prep read.
inline constexpr std::string_view kPrepColumns =
    "id, title, planned_at, notes_md, language, folder_id, people_json, vocabulary_json, created_at, updated_at, "
    "context_md, context_updated_at, context_updated_by, made_by";

// ---- JSON
Json to_json(const PrepTerm& t);
Json to_json(const FileTerm& t);
Json to_json(const MeetingPrep& p);
Json to_json(const PrepFile& f);
Json to_json(const PrepWithFiles& p);  // the prep's keys, then "files"
Json to_json(const PrepSummary& s);
Status decode_json(const util::json::Value& v, PrepTerm& out);
Status decode_json(const util::json::Value& v, FileTerm& out);
Status decode_json(const util::json::Value& v, SavePrep& out);
// Stored forms; a damaged text reads as an empty list.
std::vector<PrepTerm> deserialize_prep_terms(std::string_view text);
std::vector<std::string> parse_string_list_json(std::string_view text);
std::vector<FileTerm> parse_file_terms_json(std::string_view text);
Result<std::string> serialize_prep_terms(const std::vector<PrepTerm>& terms);
Result<std::string> serialize_file_terms(const std::vector<FileTerm>& terms);

// ---- readers
// One row of kPrepColumns. A damaged people or vocabulary list reads as empty; a column of the
// wrong storage class is an error.
Result<MeetingPrep> map_meeting_prep_row(const db::Stmt& st);
// Runs `sql` (selecting kPrepColumns, one text parameter ?1) and maps its first row; none without a
// row. The error is the database's, unwrapped.
Result<std::optional<MeetingPrep>> query_prep_row(db::Conn& conn, std::string_view sql, std::string_view param);
// Error: "get prep {id}: {cause}".
Result<std::optional<MeetingPrep>> get_prep(db::Conn& conn, std::string_view prep_id);
// The job's prep; none when the job, its link or the prep is gone. Error: "prep for job {id}: {cause}".
Result<std::optional<MeetingPrep>> prep_for_job(db::Conn& conn, std::string_view job_id);
// The prep a recording in progress is linked to. Error: "prep for recording {id}: {cause}".
Result<std::optional<MeetingPrep>> prep_for_recording(db::Conn& conn, std::string_view recording_id);
// The prep's file rows in attach order, `exists` false. Errors: "prepare list_files: {}",
// "query list_files: {}", "decode prep file: {}".
Result<std::vector<PrepFile>> list_files(db::Conn& conn, std::string_view prep_id);

// ---- file states (no lock held)
// Whether a path names a regular file, symbolic links followed.
using FileProbe = std::function<bool(const std::string& path)>;
bool is_regular_file(const std::string& path);
// Replaces the probe that probe_file and with_file_states use (tests slow it down); an empty one
// restores the default. Process-wide.
void set_file_probe(FileProbe probe);
// Whether the path names a regular file, asked through the probe.
bool probe_file(const std::string& path);
// Sets each file's `exists`, one after the other.
void with_file_states(std::vector<PrepFile>& files);
// How long the checks of one read may take: a folder that does not answer (a network folder that
// went away) is not waited for beyond it.
inline constexpr std::chrono::milliseconds kFileCheckWait{3000};
// As with_file_states, on a thread of its own that is waited for no longer than kFileCheckWait, the
// caller's deadline or `cancel`. When the wait ends first, the files are answered as missing (they
// cannot be reached) and the reason is logged; the checks are left to finish on their own.
void with_file_states_until(std::vector<PrepFile>& files, const util::runtime::CancellationToken& cancel,
                            util::runtime::Deadline deadline);
// probe_file with the same limits; a check that runs out answers false.
bool probe_file_until(const std::string& path, const util::runtime::CancellationToken& cancel,
                      util::runtime::Deadline deadline);

// ---- writers
// Saves the prep (one transaction) and answers it as re-read. Errors: "encode people: {}",
// "encode vocabulary: {}", "save prep {id}: {}", "save context of prep {id}: {}", "prep {id} not found",
// "get prep {id}: {}", "prep {id} vanished after saving", "save prep begin: {}", "save prep commit: {}".
Result<MeetingPrep> save_prep(db::Conn& conn, const SavePrep& request);
// Preps no job references: dated ones by date, then undated, ties by creation. Errors:
// "prepare list_upcoming: {}", "query list_upcoming: {}", "decode prep row: {}".
Result<std::vector<PrepSummary>> list_upcoming(db::Conn& conn);
// The foreign keys remove the file rows and clear the links. Error: "delete prep {id}: {}".
Status delete_prep(db::Conn& conn, std::string_view prep_id);
// Writes the context note with its author and time; the prep's updated_at stays. Errors:
// "save context of prep {id}: {}", "prep {id} not found".
Status save_context(db::Conn& conn, std::string_view prep_id, std::string_view content_md, std::string_view author);

// Stores one file row (a re-attach keeps added_at and library_job_id) and touches the prep.
// Errors: "encode terms: {}", "attach {path} to prep {id}: {}", "touch prep {id}: {}".
Status upsert_prep_file(db::Conn& conn, std::string_view prep_id, std::string_view path, std::string_view display_name,
                        std::string_view text, const std::vector<FileTerm>& terms);
// Moves the prep's updated_at to now; no prep is no error. Error: "touch prep {id}: {}".
Status touch_prep(db::Conn& conn, std::string_view prep_id);
// The stored texts of the prep's files in attach order. Errors: "prepare file_texts: {}",
// "query file_texts: {}", "decode file text: {}".
Result<std::vector<std::string>> file_texts(db::Conn& conn, std::string_view prep_id);

// The prep's notes put above what is already written: unchanged when the trimmed prep notes are
// empty or already in `current`; the trimmed notes alone when `current` is blank; otherwise the
// notes, a blank line, "---", a blank line and `current` without its leading white space.
std::string merge_prep_notes(std::string_view prep_notes, std::string_view current);

// Runs f(Conn&) under the DbState lock; a poisoned lock gives "poisoned lock: another task failed
// inside".
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
template <typename F>
std::invoke_result_t<F, db::Conn&> with_db(const db::DbState& db, F&& f) {
  auto guard = db.lock();
  if (!guard) return err(std::string(kPoisonedLock));
  return std::forward<F>(f)(guard->conn());
}

// People, then ticked terms: trimmed, without empty or comma-holding entries, first of each
// case-insensitive form kept.
std::vector<std::string> prep_hotwords(const MeetingPrep& prep);

}  // namespace talvora_offline_lib::preps
