#pragma once
// The vocabulary view's commands: list_vocabulary, update_vocabulary_term, delete_vocabulary_term,
// import_vocabulary_csv, import_vocabulary and export_vocabulary.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::vocabulary {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::vocabulary
