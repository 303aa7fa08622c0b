#pragma once
// Putting library data into a tool answer: one-line safe texts whose angle brackets cannot open or
// close any of the answer's fences, multi-line meeting texts defused the same way, the one clock
// form of times, folder and file names, meeting sections with their length cap, and the resolution
// of a folder argument among the shared folders.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/outcome.hpp"
#include "library/folders.hpp"

namespace talvora_offline_lib::jobs {
struct Job;
}

namespace talvora_offline_lib::assistant {

// The fences of tool answers. Library data never opens or closes any of them.
inline constexpr std::string_view kFenceNames[] = {"transcript", "results", "titles", "meeting"};

// Cap of one meeting section and of the notes an assistant may write.
inline constexpr std::size_t kSectionChars = 30000;

// Control characters become spaces, white-space runs one space, no leading or trailing space, and
// every "<" that (after any slashes) starts a fence name in any ASCII case becomes "‹".
std::string sanitize_tool_text(std::string_view text);

// Text an assistant writes into the library (speaker names, transcript words): the invisible and
// bidirectional controls removed (util::strip_invisible_controls), so nothing it writes hides
// characters or reads in another order than it is stored, then sanitize_tool_text.
std::string clean_assistant_text(std::string_view text);

// sanitize_tool_text, and the review-mark brackets ⟦ ⟧ become [ ].
std::string defuse_review_marks(std::string_view text);

// Keeps lines and tabs; removes the other control characters (a carriage return too) and defuses
// every fence name as sanitize_tool_text does.
std::string defuse_meeting_text(std::string_view text);

// 00:00 .. 59:59, then 1:00:00; NaN and values <= 0 as 00:00; seconds truncated.
std::string format_clock(double seconds);

// "Unfiled", folder "{name}", or folder "?" for an id not in the list.
std::string describe_folder(const std::vector<library::Folder>& folders, const std::optional<std::string>& folder_id);

// The path's last component, sanitised; empty for "/", ".." and the empty path.
std::string file_display_name(std::string_view path);

// Appends "## {heading}\n" and the trimmed, defused body (or "(none)"), cut at kSectionChars with a
// notice of the characters left out.
void truncate_with_notice(std::string& out, std::string_view heading, const std::optional<std::string>& body);

// The shared folder the argument names: by id first, then by name ignoring ASCII case. Several
// matching names and no match are refusals.
std::variant<library::Folder, ToolOutcome> resolve_shared_folder(const std::vector<library::Folder>& shared,
                                                                 std::string_view folder_arg);

// The folder and every folder below it, in list order; cycles in the parents are harmless.
std::vector<std::string> folder_subtree_ids(const std::vector<library::Folder>& folders, const std::string& folder_id);

// Length in Unicode scalar values; the first n of them.
std::size_t char_count(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t n);

// Trimmed of Unicode white space.
std::string_view trim_ws(std::string_view text);

}  // namespace talvora_offline_lib::assistant
