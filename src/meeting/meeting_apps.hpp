#pragma once
// The conferencing applications and browsers meeting detection knows. A row's label is its identity
// everywhere in detection: the running set, the microphone users, snoozes, dismissals and the event.
// On this platform a running app is recognised by its executable's file name.
#include <optional>
#include <span>
#include <string_view>

namespace talvora_offline_lib::meeting {

struct MeetingApp {
  std::string_view bundle_id;
  std::string_view key;
  std::string_view label;
  bool is_browser = false;
  // File names of the executables that are this app here; none for apps this platform lacks.
  std::span<const std::string_view> executables;
};

std::span<const MeetingApp> meeting_apps();

// The first row with exactly this bundle identifier.
std::optional<MeetingApp> meeting_app_for_bundle_id(std::string_view bundle_id);
// The first row that lists this executable file name (exact, case-sensitive).
std::optional<MeetingApp> meeting_app_for_executable(std::string_view file_name);
// Whether the label's row is a browser; a label in no row counts as one.
bool is_browser_label(std::string_view label);

}  // namespace talvora_offline_lib::meeting
