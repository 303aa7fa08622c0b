/*
 * Prepares names, transcript text and section bodies for the text handed to the language model,
 * and resolves the folder a call names. Two cleaners do the main work: one yields a single line,
 * the other keeps tabs and line breaks. Both end by replacing the "<" of anything that reads as a
 * fence tag, and this has to stay last, because the steps before it change which characters stand
 * next to each other. The other helpers build on these two and on counting in characters instead
 * of bytes.
 */
#include "assistant/text_safety.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "jobs/listing.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::assistant {
namespace {

namespace text = util::text;

// Takes the place of "<" in a fence tag: it looks similar but does not open a tag.
constexpr std::string_view kGuillemet = "\u2039";

// The C0 range, DEL and the C1 range. Tab and newline are included, so callers that keep them must
// exempt them.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the "<" at `at` opens or closes a fence: after any slashes, the next letters (ASCII case
// ignored) begin with one of the fence names.
bool starts_fence(std::string_view s, std::size_t at) {
  // The names are compared as they are written, so kFenceNames must be lower case. A match on the
  // beginning is enough: longer words that start with a fence name count too.
  std::size_t i = at + 1;
  while (i < s.size() && s[i] == '/') ++i;
  for (std::string_view name : kFenceNames) {
    if (s.size() - i < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(s[i + k]) == name[k];
    if (same) return true;
  }
  return false;
}

// Other uses of "<", as in "a < b", stay. Going byte by byte is sound in UTF-8, where "<" is never
// part of a longer character.
std::string defuse_fences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && starts_fence(s, i)) {
      out += kGuillemet;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes, so "é" counts once though it has two
// bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Returns a view into `s`, cut between code points; the whole of it when it has `n` or fewer.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    auto d = text::first_code_point(s.substr(i));
    i += std::max<std::size_t>(d.len, 1);
    --n;
  }
  return s.substr(0, i);
}

std::string_view trim_ws(std::string_view s) { return text::trim(s); }

// Makes one line: control characters count as white space, each run of white space becomes one
// space, and the ends are trimmed.
std::string sanitize_tool_text(std::string_view in) {
  std::string joined;
  joined.reserve(in.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < in.size()) {
    auto d = text::first_code_point(in.substr(i));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    char32_t c = d.cp;
    if (is_control(c)) c = U' ';
    if (text::is_white_space(c)) {
      // White space before the first kept character is forgotten; later white space is written
      // once another character follows.
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined += ' ';
      pending_space = false;
      // A real U+FFFD takes three bytes, so a length of one marks a byte that did not decode. It
      // is replaced, not copied, which keeps the output valid UTF-8.
      if (d.cp == text::kReplacement && len == 1) {
        text::append_utf8(joined, text::kReplacement);
      } else {
        joined.append(in.substr(i, len));
      }
    }
    i += len;
  }
  return defuse_fences(joined);
}

// Strips first, so that nothing it removes can still stand between "<" and a fence name when the
// fences are checked.
std::string clean_assistant_text(std::string_view in) {
  return sanitize_tool_text(util::strip_invisible_controls(in));
}

std::string defuse_review_marks(std::string_view in) {
  std::string s = sanitize_tool_text(in);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Both brackets take three bytes in UTF-8, hence the comparison and step of 3.
    if (s.compare(i, 3, "\u27E6") == 0) {
      out += '[';
      i += 3;
    } else if (s.compare(i, 3, "\u27E7") == 0) {
      out += ']';
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Unlike sanitize_tool_text, this drops control characters instead of turning them into spaces and
// keeps the layout. A carriage return goes, so "\r\n" becomes "\n".
std::string defuse_meeting_text(std::string_view in) {
  std::string kept;
  kept.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto d = text::first_code_point(in.substr(i));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    const char32_t c = d.cp;
    if (!(is_control(c) && c != U'\t' && c != U'\n')) {
      if (c == text::kReplacement && len == 1) {
        text::append_utf8(kept, text::kReplacement);
      } else {
        kept.append(in.substr(i, len));
      }
    }
    i += len;
  }
  // Dropping a control character can bring "<" and a fence name together, so fences are looked for
  // in the result, not in the input.
  return defuse_fences(kept);
}

std::string format_clock(double seconds) {
  // NaN and negative times show as 00:00. The cap below keeps the conversion to an integer defined
  // for huge or infinite values.
  if (std::isnan(seconds) || seconds <= 0) seconds = 0;
  const auto s = static_cast<std::uint64_t>(std::min(seconds, 1e15));
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, x = s % 60;
  // Hours appear from 3600 seconds on, and fractions are cut off: 59.9 gives "00:59" and 3725.9
  // gives "1:02:05".
  if (s < 3600) return fmt::format("{:02}:{:02}", m, x);
  return fmt::format("{}:{:02}:{:02}", h, m, x);
}

// An id that is not in the list still gives a phrase, with "?" as the name, so callers need no
// error path.
std::string describe_folder(const std::vector<library::Folder>& folders, const std::optional<std::string>& folder_id) {
  if (!folder_id) return "Unfiled";
  for (const auto& f : folders)
    if (f.id == *folder_id) return fmt::format("folder \"{}\"", sanitize_tool_text(f.name));
  return "folder \"?\"";
}

// "/a/b/" gives "b". A path of slashes alone, "." and ".." give an empty string, which callers
// must expect.
std::string file_display_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  return sanitize_tool_text(last);
}

// Appends to `out`. A body that is absent or just white space shows as "(none)".
void truncate_with_notice(std::string& out, std::string_view heading, const std::optional<std::string>& body) {
  out += "## ";
  out += heading;
  out += '\n';
  const std::string_view trimmed = body ? trim_ws(*body) : std::string_view{};
  if (trimmed.empty()) {
    out += "(none)\n";
    return;
  }
  // Length is measured in characters on the trimmed text, before cleaning, so the number in the
  // notice refers to the text as stored: 5 characters over the limit reads "5 more".
  const std::size_t n = char_count(trimmed);
  if (n <= kSectionChars) {
    out += defuse_meeting_text(trimmed);
    out += '\n';
    return;
  }
  out += defuse_meeting_text(first_chars(trimmed, kSectionChars));
  out += '\n';
  out += fmt::format("[\u2026 {} more characters not shown]\n", n - kSectionChars);
}

// An exact id wins over any name. Names are compared without regard to ASCII case, and only a
// single match is accepted; several give an error that lists their ids. A folder outside `shared`
// gets the same answer as one that does not exist.
std::variant<library::Folder, ToolOutcome> resolve_shared_folder(const std::vector<library::Folder>& shared,
                                                                 std::string_view folder_arg) {
  const std::string_view wanted = trim_ws(folder_arg);
  for (const auto& f : shared)
    if (f.id == wanted) return f;
  std::vector<const library::Folder*> named;
  // ASCII case does not change the length, so differing sizes rule a name out cheaply.
  for (const auto& f : shared)
    if (f.name.size() == wanted.size() && text::iequals_ascii(f.name, wanted)) named.push_back(&f);
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* f : named) ids.push_back(f->id);
    return error_outcome(fmt::format("Several shared folders are called \"{}\"; pass one of these ids: {}.",
                                     sanitize_tool_text(wanted), fmt::join(ids, ", ")));
  }
  std::vector<std::string> names;
  for (const auto& f : shared) names.push_back(fmt::format("\"{}\"", sanitize_tool_text(f.name)));
  return refused_outcome(fmt::format("No shared Morvane folder is called \"{}\". Shared folders: {}.",
                                     sanitize_tool_text(wanted), fmt::join(names, ", ")),
                         "folder not shared or missing");
}

// Repeats passes over the list until one adds nothing, so children may be listed before their
// parents. With C under B, B under A and C listed first, a search from A adds B in the first pass
// and C in the second. A cycle of parents ends too, because an id is inserted once.
std::vector<std::string> folder_subtree_ids(const std::vector<library::Folder>& folders, const std::string& folder_id) {
  std::set<std::string> in{folder_id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& f : folders)
      if (f.parent_id && in.contains(*f.parent_id) && in.insert(f.id).second) grew = true;
  }
  // Collected from the list to keep its order; a `folder_id` that is not listed does not appear
  // itself.
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (in.contains(f.id)) out.push_back(f.id);
  return out;
}

}  // namespace talvora_offline_lib::assistant
