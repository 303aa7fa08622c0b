#include "editing/commands.hpp"

namespace talvora_offline_lib::editing {

void register_annotation_commands(app::CommandTable&) {}

}  // namespace talvora_offline_lib::editing
