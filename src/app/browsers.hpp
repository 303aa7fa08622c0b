#pragma once
// The browsers the application serves as a native-messaging host: the command line names one, and the
// host manifests and status files are written per browser.
#include <optional>
#include <string_view>

namespace talvora_offline_lib::app {

// The browser a native-messaging host serves; the order is fixed (values 0 to 6).
enum class Browser { chrome, chromium, edge, brave, arc, firefox, safari };

// "chrome", "chromium", ...: the command-line word, also used in the browser's status file name.
std::string_view browser_word(Browser browser);
// The browser whose word equals `word` after full Unicode lower-casing; none otherwise.
std::optional<Browser> parse_browser(std::string_view word);

}  // namespace talvora_offline_lib::app
