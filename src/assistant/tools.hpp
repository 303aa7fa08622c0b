#pragma once
// The assistant tools of this module: their argument records and bodies. Each runs inside the call
// entry's common head (access on, scope computed, arguments decoded) and answers one ToolOutcome;
// none fails in any other way. Library data reaches an answer only through text_safety.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/outcome.hpp"
#include "assistant/tool_host.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::assistant {

inline constexpr std::size_t kMaxPaths = 50;
inline constexpr std::size_t kMaxPrepFiles = 20;

// What every tool body receives besides its arguments.
struct ToolContext {
  ToolHost& host;
  const AssistantScope& scope;
  const std::string& client;
};

struct TranscribeArgs {
  std::vector<std::string> paths;
  std::optional<std::string> folder;
};
struct JobStatusArgs {
  std::vector<std::string> job_ids;
};
struct GetTranscriptArgs {
  std::string job_id;
  std::optional<std::int64_t> from_segment;
  std::optional<std::uint64_t> max_chars;
};
struct SearchArgs {
  std::string query;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> limit;
};
struct ListArgs {
  std::optional<std::string> when;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> limit;
};
struct GetArgs {
  std::string id;
};
struct SaveArgs {
  std::string id;
  std::string markdown;
  std::string base_version;
};
struct UserNotesArgs {
  std::string id;
  std::string markdown;
  std::string base_version;
  bool append = false;
};
struct PrepareArgs {
  std::optional<std::string> id;
  std::optional<std::string> base_version;
  std::optional<std::string> title;
  std::optional<std::string> when;
  std::optional<std::string> folder;
  std::optional<std::vector<std::string>> people;
  std::optional<std::string> agenda;
  std::optional<std::vector<std::string>> vocabulary;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> files;
};

Status decode_json(const json::Value& v, TranscribeArgs& out);
Status decode_json(const json::Value& v, JobStatusArgs& out);
Status decode_json(const json::Value& v, GetTranscriptArgs& out);
Status decode_json(const json::Value& v, SearchArgs& out);
Status decode_json(const json::Value& v, ListArgs& out);
Status decode_json(const json::Value& v, GetArgs& out);
Status decode_json(const json::Value& v, SaveArgs& out);
Status decode_json(const json::Value& v, UserNotesArgs& out);
Status decode_json(const json::Value& v, PrepareArgs& out);

// A web address or another scheme ("x:..." with a scheme of two or more letters, digits, + - .);
// a drive letter is not one.
bool is_url_like(std::string_view text);

ToolOutcome transcribe_tool(const ToolContext& ctx, const TranscribeArgs& args);
ToolOutcome job_status_tool(const ToolContext& ctx, const JobStatusArgs& args);
ToolOutcome get_transcript_tool(const ToolContext& ctx, const GetTranscriptArgs& args);
ToolOutcome search_tool(const ToolContext& ctx, const SearchArgs& args);

ToolOutcome list_meetings_tool(const ToolContext& ctx, const ListArgs& args);
ToolOutcome get_meeting_tool(const ToolContext& ctx, const GetArgs& args);
ToolOutcome save_meeting_notes_tool(const ToolContext& ctx, const SaveArgs& args);
ToolOutcome save_user_notes_tool(const ToolContext& ctx, const UserNotesArgs& args);
ToolOutcome save_context_tool(const ToolContext& ctx, const SaveArgs& args);
ToolOutcome prepare_meeting_tool(const ToolContext& ctx, const PrepareArgs& args);

// ---- meeting helpers shared by the meeting tools

// "Tue 5 Mar 2024 09:07" in the machine's time zone; "?" for a date the calendar cannot hold.
std::string format_local_time(std::int64_t ms);
// The job's status, and ", {clock}" of its duration when it has one.
std::string format_status_and_duration(const jobs::Job& job);
// A planned time: RFC 3339 with an offset, or a local wall-clock time in one of four forms (the
// earlier instant of a repeated hour; a skipped hour matches nothing). Milliseconds since the epoch.
std::optional<std::int64_t> parse_planned_time(std::string_view text);

}  // namespace talvora_offline_lib::assistant
