#pragma once
// The meeting-extension status files: one small JSON file per browser in the support folder, written
// by the native-messaging host (a separate process the browser starts) and read by meeting detection
// in the desktop application. The content is {"label": text or null, "updated_at_ms": n}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/browsers.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::meeting {

struct ExtensionStatus {
  std::optional<std::string> label;  // the meeting of the browser's tabs; none: no tab in a meeting
  std::uint64_t updated_at_ms = 0;   // wall-clock time of the write
};

// A status file older than this, or further ahead of the clock than this, is stale.
inline constexpr std::uint64_t kStatusFreshMs = 90'000;

// <support folder>/meeting-extension-<browser>.json. Creates nothing.
std::filesystem::path meeting_extension_status_path(app::Browser browser);
std::filesystem::path meeting_extension_status_path(const std::filesystem::path& support_dir, app::Browser browser);

// The compact JSON of a status: "label" first, then "updated_at_ms".
std::string status_json(const ExtensionStatus& status);
// Parses a status file's text; none when it is not a valid status (a missing "label" reads as null;
// "updated_at_ms" is required; other keys are ignored).
std::optional<ExtensionStatus> parse_status(std::string_view text);

// Writes the browser's status with the current time through "<name>.json.tmp" and one rename, the
// folder created 0700 and the file 0600. A folder owned by another user is refused. Reports nothing:
// a file that cannot be written is simply not updated.
void write_extension_status_file(app::Browser browser, const std::optional<std::string>& label);
void write_extension_status_file(const std::filesystem::path& support_dir, app::Browser browser,
                                 const std::optional<std::string>& label, util::SystemTime now);

// Whether a status written at `updated_at_ms` still counts at `now_ms`: at most 90 s old, and at most
// 90 s ahead (a clock set back must not keep a meeting announced for ever).
bool status_is_fresh(std::uint64_t updated_at_ms, std::uint64_t now_ms);

// The label of the first browser (in the browsers' fixed order) whose status file in `support_dir` is
// valid, fresh and labelled. A folder owned by another user gives none.
std::optional<std::string> extension_meeting_label(const std::filesystem::path& support_dir, util::SystemTime now);

}  // namespace talvora_offline_lib::meeting
