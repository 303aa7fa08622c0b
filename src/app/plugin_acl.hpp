#pragma once
// Which framework calls (`plugin:<group>|<command>`) the page may make. The application's own
// commands are open to every window; framework calls pass only when the fixed list below names
// them for the calling window, so a page cannot reach the notification, shell or file-system
// facilities beyond what the front end needs. Every transport that carries page calls (the desktop
// bridge, the development server) asks here before it runs a `plugin:` call.
//
// Scopes (which paths `fs|read_file` may read, which addresses `opener|open_url` may open) are the
// facility's own business once the call has passed this list.
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::app {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// True for names of the form "plugin:..." (the framework's calls, not the application's commands).
bool is_plugin_command(std::string_view name);

// Passes when `command` is on the allowed list and `window` is one of the application's windows
// ("main", "meeting-popup", "dictation-widget"); fails with "Command {command} not allowed by ACL"
// otherwise. Names without the "plugin:" prefix are not this list's concern and always pass.
Status check_plugin_acl(std::string_view command, std::string_view window);

// The number of allowed framework calls (for tests and diagnostics).
std::size_t allowed_plugin_command_count();

}  // namespace talvora_offline_lib::app
