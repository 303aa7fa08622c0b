/*
 * Fills one command table by passing it to the registration function of one module after another.
 * Setup calls this on a newly made table, before it creates the background tasks and the dictation
 * manager. Besides filling the table, the function links two modules through a hook, so that a
 * saved segment edit reaches the assistant.
 */
#include "startup/register_commands.hpp"

#include "dictation/commands.hpp"

#include "analysis/commands.hpp"
#include "app/command_table.hpp"
#include "assistant/commands.hpp"
#include "assistant/edit_store.hpp"
#include "bridge/commands.hpp"
#include "capture/commands.hpp"
#include "chat/commands.hpp"
#include "desktop/window_commands.hpp"
#include "dictation/commands.hpp"
#include "editing/commands.hpp"
#include "editing/segment_edits.hpp"
#include "export/commands.hpp"
#include "jobs/commands.hpp"
#include "library/commands.hpp"
#include "llm/enhanced_notes.hpp"
#include "llm/provider_commands.hpp"
#include "meeting/detection_commands.hpp"
#include "meeting/prep_commands.hpp"
#include "models/commands.hpp"
#include "pii/commands.hpp"
#include "pii_detect/commands.hpp"
#include "pii_detect/control_commands.hpp"
#include "pipeline/diarization/commands.hpp"
#include "pipeline/stt/commands.hpp"
#include "preps/commands.hpp"
#include "redact_export/commands.hpp"
#include "search/commands.hpp"
#include "settings/commands.hpp"
#include "startup/prewarm.hpp"
#include "startup/shell_commands.hpp"
#include "transfer/commands.hpp"
#include "vocab_candidates/commands.hpp"
#include "vocabulary/commands.hpp"

namespace talvora_offline_lib::startup {

// The modules receive the table and no application state. Setup creates the dictation manager only
// after this returns, so a registration must not count on it.
void register_all_commands(app::CommandTable& table) {
  register_shell_commands(table);
  settings::register_commands(table);
  capture::register_commands(table);
  desktop::register_window_commands(table);
  jobs::register_commands(table);
  editing::register_commands(table);
  // A user's save of a segment brings the assistant's applied edits of it in line.
  editing::set_segment_saved_hook(&assistant::follow_segment_save);
  library::register_commands(table);
  models::register_commands(table);
  pipeline::stt::register_commands(table);
  dictation::register_commands(table);
  pipeline::diarization::register_commands(table);
  // The namespace ends in an underscore because export is a C++ keyword.
  export_::register_commands(table);
  llm::register_provider_commands(table);
  // Its handler is given the state on each call and answers with an error when a handle it needs
  // is null.
  startup::register_prewarm_commands(table);
  llm::register_enhanced_notes_commands(table);
  vocabulary::register_commands(table);
  preps::register_commands(table);
  meeting::register_prep_commands(table);
  meeting::register_detection_commands(table);
  vocab_candidates::register_commands(table);
  search::register_commands(table);
  pii::register_commands(table);
  // Setup installs the passes these commands work through right after this function returns, so
  // none may run during registration.
  pii_detect::register_commands(table);
  pii_detect::register_control_commands(table);
  analysis::register_commands(table);
  redact_export::register_commands(table);
  chat::register_commands(table);
  transfer::register_commands(table);
  assistant::register_commands(table);
  bridge::register_commands(table);
}

}  // namespace talvora_offline_lib::startup
