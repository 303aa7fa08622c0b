/*
 * Connects the meeting-prep and notes commands to the database functions that do their work. A
 * handler reads its arguments by name, runs its query inside with_db and turns the result into
 * JSON; a failing TRY ends it early with that error. Linking a prep to a job or a recording also
 * merges the prep's notes into the text already kept there. Work outside the database, such as
 * checking or opening files and emitting events, waits until with_db has returned.
 */
#include "preps/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/file_opener.hpp"
#include "app/windows.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "preps/meeting_notes.hpp"
#include "preps/store.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::preps {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;

// Fixed, because the resize command takes just a height from its caller.
constexpr double kPopupWidth = 380.0;

// Keeps "nothing stored" apart from "stored but empty": none becomes JSON null, while an empty
// string stays "".
template <typename T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Reads the rows under the lock and asks the file system about the files after releasing it, so a
// slow or unmounted folder holds up only this call.
template <typename ReadPrep>
Result<Json> prep_with_files_json(const CommandArgs& args, const AppState& s, ReadPrep&& read_prep) {
  // The prep and its file list are read in one with_db call, so both come from the same turn at
  // the database. The list needs prep->id, so it must be read before prep is moved into the
  // result.
  auto found = TRY(with_db(*s.db, [&](db::Conn& c) -> Result<std::optional<PrepWithFiles>> {
    auto prep = TRY(read_prep(c));
    if (!prep) return std::optional<PrepWithFiles>{};
    auto files = TRY(list_files(c, prep->id));
    return std::optional<PrepWithFiles>(PrepWithFiles{std::move(*prep), std::move(files)});
  }));
  // An unknown prep is a successful null rather than an error, and the file system is not asked at
  // all.
  if (!found) return Json(nullptr);
  // The file checks get the command's own cancel signal and deadline, as a folder that does not
  // respond could otherwise hold the call.
  with_file_states_until(found->files, args.cancel(), args.deadline());
  return to_json(*found);
}

// Joins the words into one line, so "Ada" and "Bo" give "Ada, Bo". A prep without words gives none
// rather than an empty string.
std::optional<std::string> hotwords_text(const MeetingPrep& prep) {
  const auto words = prep_hotwords(prep);
  if (words.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(words, ", "));
}

// Ties a job to a prep and copies over what the job needs from it: hotwords, folder and notes. The
// prep is looked up before the transaction begins, so an unknown prep changes nothing. The job row
// and its notes are written in one transaction, and each error path returns before the commit.
Status link_job(db::Conn& c, std::string_view job_id, std::string_view prep_id) {
  auto prep = TRY(get_prep(c, prep_id));
  if (!prep) return err(fmt::format("prep {} not found", prep_id));
  const auto hotwords = hotwords_text(*prep);
  auto tx = TRY_CTX(db::Tx::begin(c), "link job begin");
  // COALESCE keeps a folder the job already has: a job in folder A stays in A, and one without a
  // folder takes the prep's. Hotwords have no such guard, so the prep's set replaces the earlier
  // one, even when it is none.
  const auto changed = TRY_CTX(c.execute("UPDATE jobs SET prep_id = ?2, hotwords_json = ?3, folder_id = "
                                         "COALESCE(folder_id, ?4), updated_at = ?5 WHERE id = ?1",
                                         job_id, prep->id, hotwords, prep->folder_id, util::now_ms()),
                               "link job {}", job_id);
  // An UPDATE that matches no row is not an SQL error, so the row count is what reveals an unknown
  // job. Checking it here also stops notes being written for a job that does not exist.
  if (changed == 0) return err(fmt::format("job {} not found", job_id));
  // A job without notes counts as having empty text, so the merge has one case to handle.
  const std::string notes = TRY(get_notes(c, job_id)).value_or("");
  const std::string merged = merge_prep_notes(prep->notes_md, notes);
  // When the merge adds nothing the write is skipped, which leaves the notes' updated_at alone.
  if (merged != notes) TRY(upsert_notes(c, job_id, merged));
  TRY_CTX(tx.commit(), "link job commit");
  return {};
}

// Sets, replaces or, with no prep_id, removes the link of a recording. Removing it leaves the
// draft as it is, including text merged in from an earlier prep.
Result<std::optional<std::string>> link_recording(db::Conn& c, std::string_view recording_id,
                                                  const std::optional<std::string>& prep_id) {
  if (!prep_id) {
    TRY_CTX(c.execute("DELETE FROM recording_preps WHERE recording_id = ?1", recording_id), "link recording {}",
            recording_id);
  } else {
    // A recording has at most one prep: linking r1 to p1 and then to p2 leaves the single row (r1,
    // p2).
    TRY_CTX(c.execute("INSERT INTO recording_preps (recording_id, prep_id) VALUES (?1, ?2) "
                      "ON CONFLICT(recording_id) DO UPDATE SET prep_id = ?2",
                      recording_id, *prep_id),
            "link recording {}", recording_id);
    if (auto prep = TRY(get_prep(c, *prep_id))) {
      const std::string draft = TRY(get_draft(c, recording_id)).value_or("");
      const std::string merged = merge_prep_notes(prep->notes_md, draft);
      if (merged != draft) TRY(upsert_draft(c, recording_id, merged));
    }
  }
  // Read again after the merge, so the caller gets the text as it is now stored, or none when the
  // recording has no draft.
  return get_draft(c, recording_id);
}

}  // namespace

// The lower bound is applied first, then the upper: 50 becomes 80, 200.5 passes unchanged and 900
// becomes 420.
double clamp_popup_height(double requested) { return std::min(std::max(requested, 80.0), 420.0); }

void register_commands(app::CommandTable& table) {
  table.add("save_meeting_prep", Dispatch::task, {"prep"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<SavePrep>("prep"));
    auto saved = TRY(with_db(*s.db, [&](db::Conn& c) { return save_prep(c, request); }));
    return to_json(saved);
  });

  // Registered with the file_check deadline instead of as a plain task, because it looks at the
  // linked files on disk after the query.
  table.add("get_meeting_prep", app::OwnTask{app::deadlines::file_check}, {"prepId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto prep_id = TRY(a.get<std::string>("prepId"));
    return prep_with_files_json(a, s, [&](db::Conn& c) { return get_prep(c, prep_id); });
  });

  table.add("get_prep_for_job", app::OwnTask{app::deadlines::file_check}, {"jobId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto job_id = TRY(a.get<std::string>("jobId"));
    return prep_with_files_json(a, s, [&](db::Conn& c) { return prep_for_job(c, job_id); });
  });

  table.add("list_meeting_preps", Dispatch::task, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    auto list = TRY(with_db(*s.db, [&](db::Conn& c) { return list_upcoming(c); }));
    // Starts as an array so that an empty list is sent as [] and not as null, which a default Json
    // would be.
    Json out = Json::array();
    for (const auto& summary : list) out.push_back(to_json(summary));
    return out;
  });

  table.add("delete_meeting_prep", Dispatch::task, {"prepId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto prep_id = TRY(a.get<std::string>("prepId"));
    TRY(with_db(*s.db, [&](db::Conn& c) { return delete_prep(c, prep_id); }));
    return Json(nullptr);
  });

  table.add("link_job_to_prep", Dispatch::task, {"jobId", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto job_id = TRY(a.get<std::string>("jobId"));
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              TRY(with_db(*s.db, [&](db::Conn& c) { return link_job(c, job_id, prep_id); }));
              return Json(nullptr);
            });

  table.add("link_recording_to_prep", Dispatch::task, {"prepId", "recordingId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto recording_id = TRY(a.get<std::string>("recordingId"));
              // A missing prepId is valid here and means unlink.
              const auto prep_id = TRY(a.get_optional<std::string>("prepId"));
              auto draft = TRY(with_db(*s.db, [&](db::Conn& c) { return link_recording(c, recording_id, prep_id); }));
              // Emitted after the link has succeeded and with_db has returned, so a listener that
              // queries the link finds it in place. Without an event sink the command still
              // succeeds. An unlink is announced with a null prep_id.
              if (s.events) {
                Json payload = Json::object();
                payload["recording_id"] = recording_id;
                payload["prep_id"] = json_or_null(prep_id);
                s.events->emit("recording-prep-linked", payload);
              }
              return json_or_null(draft);
            });

  table.add("get_prep_for_recording", Dispatch::task, {"recordingId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto recording_id = TRY(a.get<std::string>("recordingId"));
              auto prep = TRY(with_db(*s.db, [&](db::Conn& c) { return prep_for_recording(c, recording_id); }));
              return prep ? to_json(*prep) : Json(nullptr);
            });

  table.add("save_meeting_context", Dispatch::task, {"contentMd", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto content = TRY(a.get<std::string>("contentMd"));
              // The last argument is fixed here, so a caller of this command cannot choose it.
              TRY(with_db(*s.db, [&](db::Conn& c) { return save_context(c, prep_id, content, "user"); }));
              return Json(nullptr);
            });

  table.add("set_meeting_popup_height", Dispatch::task, {"height"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto height = TRY(a.get<double>("height"));
              // A missing window manager and a closed popup end in the same error.
              auto popup = s.windows ? s.windows->window(app::kMeetingPopupLabel) : nullptr;
              if (!popup) return err("meeting popup not found");
              TRY(popup->set_inner_size(kPopupWidth, clamp_popup_height(height)));
              return Json(nullptr);
            });

  table.add("detach_prep_file", Dispatch::task, {"path", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto path = TRY(a.get<std::string>("path"));
              TRY(with_db(*s.db, [&](db::Conn& c) -> Status {
                TRY_CTX(c.execute("DELETE FROM meeting_prep_files WHERE prep_id = ?1 AND path = ?2", prep_id, path),
                        "detach {} from prep {}", path, prep_id);
                // Removing a file counts as a change to the prep itself. A path that was not
                // linked deletes no row and is still a success.
                return touch_prep(c, prep_id);
              }));
              return Json(nullptr);
            });

  table.add("set_prep_file_library_job", Dispatch::task, {"jobId", "path", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto path = TRY(a.get<std::string>("path"));
              const auto job_id = TRY(a.get_optional<std::string>("jobId"));
              TRY(with_db(*s.db, [&](db::Conn& c) -> Status {
                // Without a jobId the column is overwritten with none, which is how a file's
                // library job is cleared.
                TRY_CTX(c.execute("UPDATE meeting_prep_files SET library_job_id = ?3 WHERE prep_id = ?1 AND path = ?2",
                                  prep_id, path, job_id),
                        "set library job for {}", path);
                return {};
              }));
              return Json(nullptr);
            });

  table.add("open_prep_file", app::OwnTask{app::deadlines::file_check}, {"path", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto path = TRY(a.get<std::string>("path"));
              const auto files = TRY(with_db(*s.db, [&](db::Conn& c) { return list_files(c, prep_id); }));
              // The path comes from the caller, so it must equal one stored for this prep before
              // it is opened. The comparison is on exact text: "/a/./b.pdf" does not match a
              // stored "/a/b.pdf".
              const bool linked = std::ranges::any_of(files, [&](const PrepFile& f) { return f.path == path; });
              if (!linked) return err(fmt::format("{} is not linked to this meeting", path));
              if (!s.file_opener) return err(fmt::format("{} cannot be opened without a desktop", path));
              TRY(s.file_opener->open(std::filesystem::path(path)));
              return Json(nullptr);
            });

  table.add("save_meeting_notes", Dispatch::task, {"contentMd", "jobId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto job_id = TRY(a.get<std::string>("jobId"));
              const auto content = TRY(a.get<std::string>("contentMd"));
              // Replaces the whole text without merging. Empty content is stored as an empty note,
              // so get_meeting_notes then answers "" rather than null.
              TRY(with_db(*s.db, [&](db::Conn& c) { return upsert_notes(c, job_id, content); }));
              return Json(nullptr);
            });

  table.add("get_meeting_notes", Dispatch::task, {"jobId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto job_id = TRY(a.get<std::string>("jobId"));
    return json_or_null(TRY(with_db(*s.db, [&](db::Conn& c) { return get_notes(c, job_id); })));
  });

  table.add("get_meeting_note_draft", Dispatch::task, {"recordingId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto recording_id = TRY(a.get<std::string>("recordingId"));
              return json_or_null(TRY(with_db(*s.db, [&](db::Conn& c) { return get_draft(c, recording_id); })));
            });

  table.add("save_enhanced_notes", Dispatch::task, {"contentMd", "jobId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto job_id = TRY(a.get<std::string>("jobId"));
              const auto content = TRY(a.get<std::string>("contentMd"));
              // The generation time this returns is dropped, but an unknown job still reaches the
              // caller as an error.
              TRY(with_db(*s.db, [&](db::Conn& c) { return set_enhanced_notes(c, job_id, content); }));
              return Json(nullptr);
            });
}

}  // namespace talvora_offline_lib::preps
