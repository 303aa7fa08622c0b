#pragma once
// The dictation commands: start, stop, cancel, snapshot, paste, the configuration, the Fn-key status
// and the shortcut's registration status. Dictation commands fail with the DictationError record
// where the session refuses, and answer null on success unless they say otherwise.
#include <memory>

#include "dictation/records.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::dictation {

class DictationManager;

void register_commands(app::CommandTable& table);

// Stores the configuration (silence clamped) and, when the trigger changed, switches between the
// shortcut and the Fn-key stand-in.
void set_dictation_config(const std::shared_ptr<DictationManager>& manager, const DictationConfig& config);
void apply_dictation_trigger(const std::shared_ptr<DictationManager>& manager, DictationTrigger trigger);

}  // namespace talvora_offline_lib::dictation
