#pragma once
// The assistant activity log, assistant-activity.jsonl: one compact JSON line per tool call (and
// per after-meeting command run), newest last. Appends are serialised by the log's lock; a file
// that grows past 512 KiB is trimmed to its newest lines within 256 KiB.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/outcome.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::assistant {

inline constexpr std::string_view kActivityFileName = "assistant-activity.jsonl";
inline constexpr std::uint64_t kActivityTrimAbove = 524288;  // bytes
inline constexpr std::uint64_t kActivityKeepBytes = 262144;
inline constexpr std::size_t kActivityKeepLines = 1000;

// Caps of the texts one entry carries, so that a line stays far below the trim budget.
inline constexpr std::size_t kToolNameChars = 40;
inline constexpr std::size_t kClientChars = 64;
inline constexpr std::size_t kNoteChars = 500;
inline constexpr std::size_t kEditTextChars = 200;
inline constexpr std::size_t kEditLabelChars = 64;
// The most one line takes in the file, as written (a control character costs six bytes there):
// a quarter of what a trim keeps, so no entry pushes the others out.
inline constexpr std::size_t kActivityLineBytes = 65536;
// Of that, the most the job ids may take.
inline constexpr std::size_t kJobIdBytesPerEntry = 16384;

class ActivityLog {
 public:
  explicit ActivityLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::mutex& lock() { return mutex_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;  // held for one whole append
};

struct ActivityEntry {
  std::int64_t at_ms = 0;
  std::string client;
  std::string tool;
  ToolStatus status = ToolStatus::ok;
  std::vector<std::string> job_ids;
  std::uint64_t chars = 0;
  std::optional<std::string> note;
  std::vector<EditRecord> edits;
};

// The entry of one finished call: the clock now, the client and tool cleaned of control characters
// and capped, the answer's length in characters, the outcome's ids, note and edits (texts capped;
// ids and edits that would take the line past its budget in written bytes are left out and counted
// in the note).
ActivityEntry new_activity_entry(std::string_view client, std::string_view tool, const ToolOutcome& outcome);

// The entry of one run of the after-meeting command: client "morvane", tool
// "after_meeting_command", no answer text, status ok or error, and a note on how the command ended.
ActivityEntry after_meeting_activity_entry(bool succeeded, std::string_view note);

// One line without its line break: members in the log's order, `note` and `edits` (and an edit's
// `reason`) left out when absent.
std::string serialize_activity_entry(const ActivityEntry& entry);

// Appends the entry's line (creating the file 0600; an entry whose line would pass
// kActivityLineBytes is cut down first) and trims the file when it grew past 512 KiB, keeping it
// 0600. The trim works on bytes and lines, keeps the newest line when it fits the budget and drops
// older lines that do not read as entries. Errors: "open {path}: {}", "write activity: {}", "read activity: {}",
// "activity log has no parent dir", "replace activity log: {}".
Status append_activity_log(ActivityLog& log, const ActivityEntry& entry);

// The newest entries of the log, newest first, at most `limit`; lines that do not read as entries
// are skipped. No file: none. Errors: "read {path}: {}" (a text that is not UTF-8 among them).
Result<std::vector<ActivityEntry>> list_activity(ActivityLog& log, std::size_t limit);

// One stored line read strictly as an entry (the members the log writes, `status` one of its three
// words); nullopt for anything else.
std::optional<ActivityEntry> read_activity_entry(std::string_view line);

// The trimmed content of a log text whose last line is the newest entry.
std::string trim_activity_text(std::string_view content);

}  // namespace talvora_offline_lib::assistant
