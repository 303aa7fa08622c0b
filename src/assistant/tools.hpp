#pragma once
// The assistant tools of this module: their argument records and bodies. Each runs inside the call
// entry's common head (access on, scope computed, arguments decoded) and answers one ToolOutcome;
// none fails in any other way. Library data reaches an answer only through text_safety.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/outcome.hpp"
#include "assistant/tool_host.hpp"
#include "jobs/listing.hpp"
#include "settings/app_settings.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::assistant {

inline constexpr std::size_t kMaxPaths = 50;
inline constexpr std::size_t kMaxPrepFiles = 20;

// The answer line for a path the assistant named that is no regular file Morvane could look at:
// "- {label}: file not found", or "- {label}: Morvane could not look at the file: {why}" when the
// look did not end (a mount that stopped answering, the call abandoned). None when the file is there.
std::optional<std::string> unusable_file_line(ToolHost& host, const std::string& path, const std::string& label);

// What every tool body receives besides its arguments.
struct ToolContext {
  ToolHost& host;
  const AssistantScope& scope;
  const std::string& client;
  settings::EditProfile profile = settings::EditProfile::verbatim;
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

struct ReviewArgs {
  std::string job_id;
  std::optional<std::int64_t> from_segment;
  std::optional<std::uint64_t> max_chars;
  // Where a segment too long for one page continues (a word number of that segment).
  std::optional<std::uint64_t> from_word;
};
struct ProposeArgs {
  std::string job_id;
  std::string base_version;
  std::vector<ProposedEdit> edits;
};
struct ReplaceAllArgs {
  std::string job_id;
  std::string base_version;
  std::string find;
  std::string replace;
};
struct SpanArg {
  std::int64_t segment_id = 0;
  std::int64_t w = 0;
  std::string words;
};
struct HighlightArgs {
  std::string job_id;
  std::string base_version;
  std::optional<std::string> color;
  std::optional<std::string> note;
  std::vector<SpanArg> spans;
};
struct RenameSpeakerArgs {
  std::string job_id;
  std::string speaker;
  std::string name;
};

Status decode_json(const json::Value& v, ProposedEdit& out);
Status decode_json(const json::Value& v, SpanArg& out);
Status decode_json(const json::Value& v, ReviewArgs& out);
Status decode_json(const json::Value& v, ProposeArgs& out);
Status decode_json(const json::Value& v, ReplaceAllArgs& out);
Status decode_json(const json::Value& v, HighlightArgs& out);
Status decode_json(const json::Value& v, RenameSpeakerArgs& out);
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

ToolOutcome review_transcript_tool(const ToolContext& ctx, const ReviewArgs& args);
ToolOutcome propose_edits_tool(const ToolContext& ctx, const ProposeArgs& args);
ToolOutcome replace_all_tool(const ToolContext& ctx, const ReplaceAllArgs& args);
ToolOutcome highlight_tool(const ToolContext& ctx, const HighlightArgs& args);
ToolOutcome rename_speaker_tool(const ToolContext& ctx, const RenameSpeakerArgs& args);

// ---- shared by the correction tools

inline constexpr std::size_t kMaxEditsPerCall = 300;
// Longest line of a review page, in characters: a longer segment is shown in windows of words.
inline constexpr std::uint64_t kReviewMaxChars = 40000;

// The job, when it exists, is visible to the call, finished and not a document; else the refusal.
std::variant<jobs::JobDetail, ToolOutcome> load_finished_job(ToolHost& host, const AssistantScope& scope,
                                                             const std::string& job_id);
// The numbered words of the job's transcript (language: the detected one, else the job's).
EditTranscript edit_transcript_for_job(const jobs::JobDetail& detail);
std::string transcript_base_version(const EditTranscript& transcript);
// Trimmed, made safe, at most 500 characters.
std::optional<std::string> quote_tool_text(const std::optional<std::string>& text);
// UTF-16 code units of the text's first `byte_offset` bytes.
std::size_t utf16_units_before(std::string_view text, std::size_t byte_offset);
// (prefix, core, suffix): the core runs from the first to the last letter or digit.
struct WordParts {
  std::string prefix, core, suffix;
};
WordParts split_word_punctuation(std::string_view word);

// ---- meeting helpers shared by the meeting tools

// "Tue 5 Mar 2024 09:07" in the machine's time zone; "?" for a date the calendar cannot hold.
std::string format_local_time(std::int64_t ms);
// The job's status, and ", {clock}" of its duration when it has one.
std::string format_status_and_duration(const jobs::Job& job);
// A planned time: RFC 3339 with an offset, or a local wall-clock time in one of four forms (the
// earlier instant of a repeated hour; a skipped hour matches nothing). Milliseconds since the epoch.
std::optional<std::int64_t> parse_planned_time(std::string_view text);

}  // namespace talvora_offline_lib::assistant
