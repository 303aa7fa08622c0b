#pragma once
// Which meeting service a web address belongs to. Shared by the browser tab watcher and the
// browser extension's native-messaging host, so both agree on what a meeting page is and its label.
#include <optional>
#include <string_view>

namespace talvora_offline_lib::meeting {

// "Google Meet", "Zoom (Web)", "Teams (Web)", "Whereby", "Jitsi", "Webex (Web)" or "Around"; none for
// any other address. Substring tests on the lower-cased text, so query and fragment count too.
std::optional<std::string_view> classify_meeting_url(std::string_view url);

}  // namespace talvora_offline_lib::meeting
