/*
 * Gathers the editor's three command groups into the one table its caller passes.
 */
#include "editing/commands.hpp"

namespace talvora_offline_lib::editing {

void register_commands(app::CommandTable& table) {
  register_segment_commands(table);
  register_annotation_commands(table);
  register_paragraph_commands(table);
}

}  // namespace talvora_offline_lib::editing
