/*
 * Registers three commands that join the prep store to document parsing, term extraction and the
 * job list. Attaching looks up the prep, reads the file on another thread, then stores text and
 * terms and answers the stored row. The candidates command runs the same extraction over texts
 * already stored plus the notes passed in, and stores nothing. Saving a draft picks between a
 * job's notes and the recording's draft. Database work goes through preps::with_db in short holds,
 * with slow work kept between them.
 */
#include "meeting/prep_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "pipeline/ingest/ingest.hpp"
#include "preps/meeting_notes.hpp"
#include "preps/store.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "vocab_candidates/candidates.hpp"

namespace talvora_offline_lib::meeting {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
namespace ingest = pipeline::ingest;
namespace vc = vocab_candidates;

constexpr std::string_view kNotADocument = "Add a PDF, Word, text, Markdown or subtitle file.";

// What the reading thread hands back: the whole text, and the terms found in it, ready for
// upsert_prep_file.
struct ReadFile {
  std::string text;
  std::vector<preps::FileTerm> terms;
};

// Touches no database, so it can run away from the caller's thread; everything it needs comes in
// as arguments.
Result<ReadFile> read_document(const std::string& path, const std::optional<std::string>& language) {
  auto parsed = ingest::parse_document(std::filesystem::path(path));
  if (!parsed) {
    using Kind = ingest::IngestError::Kind;
    const auto kind = parsed.error().kind();
    // These three kinds mean the user picked the wrong sort of file, so they share one sentence
    // that says what to pick. Other failures keep the parser's own wording.
    if (kind == Kind::NoExtension || kind == Kind::UnsupportedExtension || kind == Kind::AudioFile)
      return err(std::string(kNotADocument));
    return err(parsed.error().display());
  }
  ReadFile out;
  for (std::size_t i = 0; i < parsed->chunks.size(); ++i) {
    // Chunks "a" and "b" become "a\nb": the break keeps the last word of one from running into the
    // first word of the next, which would create false terms.
    if (i > 0) out.text += '\n';
    out.text += parsed->chunks[i].text;
  }
  // The hint only borrows the text of `language`, which outlives the extraction below.
  std::optional<std::string_view> hint;
  if (language) hint = *language;
  for (const auto& c : vc::extract_vocab_candidates({out.text}, hint).candidates)
    out.terms.push_back({c.term, std::string(vc::candidate_kind_text(c.kind)), c.count});
  return out;
}

// Under one hold of the lock, so an enqueue's draft promotion cannot run between lookup and write.
Status save_draft(const AppState& s, std::string_view recording_id, std::string_view content_md) {
  // The id names a folder below recordings/: a path in its place would pick any job's media.
  if (!jobs::is_file_safe_job_id(recording_id)) return err("recordingId is not a recording id");
  // With no data folder the list stays empty, so the notes go straight to the draft.
  std::vector<std::string> paths;
  if (!s.data_dir.empty()) {
    const auto folder = s.data_dir / "recordings" / std::string(recording_id);
    for (const char* name : {"recording.wav", "recording.mov", "recording.mp4"}) paths.push_back((folder / name).string());
  }
  return preps::with_db(*s.db, [&](db::Conn& c) -> Status {
    for (const auto& path : paths) {
      // The first of the three media paths that has a job takes the notes, and no draft is written
      // then. A failed lookup returns its error at once instead of counting as "no job", which
      // would put the notes in the wrong place.
      if (auto job_id = TRY(jobs::job_id_for_path(c, path))) return preps::upsert_notes(c, *job_id, content_md);
    }
    return preps::upsert_draft(c, recording_id, content_md);
  });
}

}  // namespace

Result<preps::PrepFile> attach_prep_file_inner(const AppState& state, std::string_view prep_id, std::string_view path,
                                               const util::runtime::CancellationToken& cancel,
                                               util::runtime::Deadline deadline) {
  // Looked up before the file is touched, so an unknown id fails fast; the prep also supplies the
  // language for term extraction.
  const auto prep = TRY(preps::with_db(*state.db, [&](db::Conn& c) { return preps::get_prep(c, prep_id); }));
  if (!prep) return err(fmt::format("prep {} not found", prep_id));

  // The closure below owns copies of the path and the language: a read that outlasts its limit may
  // still be using them after this call has returned.
  const std::string path_text(path);
  // The file is the user's, maybe on a network folder that stopped answering.
  const auto read = TRY(util::outside::run_result(
      "read the file", [path_text, language = prep->language] { return read_document(path_text, language); }, cancel,
      deadline, std::chrono::duration_cast<std::chrono::milliseconds>(app::deadlines::document)));
  const std::string display_name = util::text::lossy_path_text(std::filesystem::path(path_text).filename());

  // Storing and listing share one hold of the database, so no other holder can change the rows in
  // between.
  auto files = TRY(preps::with_db(*state.db, [&](db::Conn& c) -> Result<std::vector<preps::PrepFile>> {
    TRY(preps::upsert_prep_file(c, prep_id, path, display_name, read.text, read.terms));
    return preps::list_files(c, prep_id);
  }));
  // Rows are matched on the exact path given, and only that row is probed; the prep's other files,
  // perhaps on slow folders, are left alone.
  for (auto& f : files) {
    if (f.path != path) continue;
    // Asked after the lock is released.
    f.exists = preps::probe_file_until(f.path, cancel, deadline);
    return std::move(f);
  }
  return err(fmt::format("{} vanished after attaching", path));
}

void register_prep_commands(app::CommandTable& table) {
  table.add("attach_prep_file", app::OwnTask{app::deadlines::document}, {"path", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto path = TRY(a.get<std::string>("path"));
              return preps::to_json(TRY(attach_prep_file_inner(s, prep_id, path, a.cancel(), a.deadline())));
            });

  table.add("prep_vocabulary_candidates", Dispatch::task, {"language", "notesMd", "prepId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto prep_id = TRY(a.get<std::string>("prepId"));
              const auto notes = TRY(a.get<std::string>("notesMd"));
              const auto language = TRY(a.get_optional<std::string>("language"));
              // The database is held only while the stored texts are copied out, not during the
              // extraction.
              auto texts = TRY(preps::with_db(*s.db, [&](db::Conn& c) { return preps::file_texts(c, prep_id); }));
              texts.push_back(notes);
              // The closure borrows `texts` and `language` from this handler, so it has to finish
              // before the handler returns.
              const auto found = TRY(util::runtime::run_blocking("prep_vocabulary_candidates", [&] {
                std::optional<std::string_view> hint;
                if (language) hint = *language;
                return vc::extract_vocab_candidates(texts, hint);
              }));
              return vc::vocab_candidates_to_ipc_json(found);
            });

  table.add("save_meeting_note_draft", Dispatch::task, {"contentMd", "recordingId"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto recording_id = TRY(a.get<std::string>("recordingId"));
              const auto content = TRY(a.get<std::string>("contentMd"));
              TRY(save_draft(s, recording_id, content));
              return Json(nullptr);
            });
}

}  // namespace talvora_offline_lib::meeting
