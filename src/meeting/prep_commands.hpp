#pragma once
// The prep commands that reach beyond the prep store: attach_prep_file (read a PDF, Word, text,
// Markdown or subtitle file, find its candidate terms and link it to a prep),
// prep_vocabulary_candidates (candidate terms from a prep's stored file texts and the editor's
// unsaved notes) and save_meeting_note_draft (notes typed for a recording go to the job that holds
// its media once there is one, else to the recording's draft).
#include <string_view>

#include "util/runtime/cancellation.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
struct AppState;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::preps {
struct PrepFile;
}

namespace talvora_offline_lib::meeting {

void register_prep_commands(app::CommandTable& table);

// Reads the file without the database lock, then stores its row and answers it. Errors:
// "prep {id} not found", "Add a PDF, Word, text, Markdown or subtitle file.", the reader's own
// error, "read the file: no answer within 120 s" (a folder that does not answer), "read the file:
// stopped: Morvane is shutting down", the store's errors, "{path} vanished after attaching". The
// read and the check of the file run on threads of their own, bounded by `deadline` and `cancel`
// (besides their own limits).
Result<preps::PrepFile> attach_prep_file_inner(
    const app::AppState& state, std::string_view prep_id, std::string_view path,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

}  // namespace talvora_offline_lib::meeting
