#pragma once
// Sizing text for a model's context window: the character budget of a context, cutting lines into
// chunks of at most so many bytes, the capped transcript and meeting-notes blocks of prompts, and
// the per-task thinking budget read from the environment. Everything here is pure apart from the
// environment, which is read anew on every call so a changed variable counts on the next task.
//
//   auto budget = llm_char_budget(provider->context_window(), 3690);
//   auto chunks = pack_lines_to_chunks(lines, budget);
//   options.think_budget = resolve_think_budget("summarize");
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/job_context.hpp"
#include "llm/provider.hpp"

namespace talvora_offline_lib::llm {

inline constexpr double kDefaultCharsPerToken = 3.0;
inline constexpr std::uint64_t kFixedReserveTokens = 1024;
inline constexpr std::size_t kTranscriptCapBytes = 40000;
inline constexpr std::size_t kMeetingNotesCapBytes = 8000;
inline constexpr std::string_view kTranscriptTruncatedNotice = "[...transcript truncated for length...]\n";
inline constexpr std::string_view kNotesTruncatedNotice = "\n[...notes truncated for length...]";

// How many bytes of input fit a context of `context_tokens` after `reserve_tokens` and a fixed
// reserve of 1024 tokens, at TALVORA_LLM_CHARS_PER_TOKEN characters per token (3.0 unless the
// variable parses in full as a number above 0.5). 0 when nothing is left (also for a context of 0).
std::uint64_t llm_char_budget(std::uint64_t context_tokens, std::uint64_t reserve_tokens);

// Joins lines with line feeds into chunks of at most `max_bytes`, in order. A line longer than the
// limit is cut at character boundaries; its last piece starts the next chunk. A piece is longer than
// the limit only when one character alone is. `max_bytes` 0 gives no chunks.
std::vector<std::string> pack_lines_to_chunks(std::span<const std::string> lines, std::size_t max_bytes);

// The longest prefix of at most `max_bytes` that ends on a character boundary; the whole text when
// `max_bytes` is 0 or the text fits.
std::string clip_to_bytes(std::string_view text, std::size_t max_bytes);

struct CappedText {
  std::string text;
  bool truncated = false;
  bool operator==(const CappedText&) const = default;
};

// "{segment_id} {speaker}: {text}\n" per line (text trimmed) while the running total stays within
// 40000 bytes; the first line past it is replaced by kTranscriptTruncatedNotice and ends the text.
CappedText format_transcript_lines(std::span<const TranscriptLine> lines);

// Notes of more than 8000 bytes are cut at a character boundary and end with kNotesTruncatedNotice.
// Callers pass notes already trimmed.
CappedText truncate_meeting_notes(std::string_view notes);

// "Off", "Suppressed" or "Natural(n)": how a budget prints in logs.
std::string think_budget_text(const ThinkBudget& budget);

// The thinking budget of a task ("summarize", "enhanced_notes", "analyze", "translate", "chat",
// "chat_title"): TALVORA_THINK_BUDGET_<TASK> when set (even when it does not parse), otherwise
// TALVORA_THINK_BUDGET; 0 is Suppressed, n is Natural(n), anything unreadable is Off. A parsed value
// is logged as "llm think budget resolved".
ThinkBudget resolve_think_budget(std::string_view task);

}  // namespace talvora_offline_lib::llm
