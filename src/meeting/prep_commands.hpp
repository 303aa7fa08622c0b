#pragma once
// The prep commands that reach beyond the prep store: attach_prep_file (read a PDF, Word, text,
// Markdown or subtitle file, find its candidate terms and link it to a prep),
// prep_vocabulary_candidates (candidate terms from a prep's stored file texts and the editor's
// unsaved notes) and save_meeting_note_draft (notes typed for a recording go to the job that holds
// its media once there is one, else to the recording's draft).
#include <string_view>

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
// error, "join attach_prep_file: {}", the store's errors, "{path} vanished after attaching".
Result<preps::PrepFile> attach_prep_file_inner(const app::AppState& state, std::string_view prep_id,
                                               std::string_view path);

}  // namespace talvora_offline_lib::meeting
