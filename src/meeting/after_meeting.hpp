#pragma once
// The after-meeting command: when a meeting job the assistant follows up on is transcribed, the
// command the user set (`follow_up_command`) runs in the user's login shell with the meeting's id and
// title in MORVANE_MEETING_ID and MORVANE_MEETING_TITLE, for at most 30 minutes, one command at a
// time. The outcome goes to the application log and the assistant activity log.
//
// The placeholders {meeting} and {title} become references to those variables, never the values
// themselves, so no title can inject shell text: bare inside double quotes, double-quoted elsewhere.
// A placeholder inside single quotes cannot be expanded safely and the command is refused.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}
namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::meeting {

inline constexpr std::chrono::minutes kAfterMeetingLimit{30};
// The excerpt of standard error keeps this many characters from its end.
inline constexpr std::size_t kExcerptChars = 300;

// One entry of the assistant activity log.
struct ActivityEntry {
  std::string client;  // "morvane"
  std::string tool;    // "after_meeting_command"
  std::string status;  // "ok" or "error"
  std::vector<std::string> job_ids;
  std::string note;
};

// Where the after-meeting command's outcome is recorded.
class ActivityLog {
 public:
  virtual ~ActivityLog() = default;
  virtual Status append(const ActivityEntry& entry) = 0;
};
// Records entries in the application log only (the note at debug level: it may quote the command's
// error output).
std::shared_ptr<ActivityLog> application_log_activity();

// The command text with the placeholders made variable references, or the refusal's sentence.
Result<std::string> expand_placeholders(std::string_view command);

// "45s" below a minute, else "1m05s".
std::string format_run_duration(std::uint64_t secs);
// Standard error as one line: invalid UTF-8 replaced, white space runs as single spaces, and beyond
// 300 characters the last 300 after "…".
std::string stderr_excerpt(std::string_view bytes);

// SHELL when set and not empty (and valid UTF-8), else the account's shell, else /bin/sh.
std::string login_shell();

struct AfterMeetingContext {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<settings::SettingsState> settings;
  std::shared_ptr<ActivityLog> activity;  // none: only the application log hears of the outcome
  std::chrono::milliseconds limit = kAfterMeetingLimit;
};

// Runs the command for the job when it qualifies (meeting job, done, follow-up "waiting", access and
// follow-up on, job in the assistant's scope) and waits for it. Nothing runs, and nothing is logged,
// when it does not.
void run_after_meeting_command(const AfterMeetingContext& ctx, const std::string& job_id);

// Starts run_after_meeting_command in the background and returns at once.
void spawn_follow_up_hook(AfterMeetingContext ctx, std::string job_id);

}  // namespace talvora_offline_lib::meeting
