/*
 * Decides how much text and how much thinking a language model call gets. Token counts become a
 * character budget, and long text is packed, clipped or cut with a notice; byte cuts go through
 * floor_boundary so that no UTF-8 character is split. The tuning values come from environment
 * variables read afresh on each call, and a value that cannot be used falls back without an error.
 */
#include "llm/budget.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::llm {

namespace {

constexpr std::string_view kThinkingTarget = "talvora_offline_lib::llm::thinking";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  std::string_view value(raw);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  // The view points into the environment's own storage, so use it before the environment changes.
  // A variable set to nothing gives an empty view, not nullopt.
  return value;
}

double chars_per_token() {
  auto value = env_text("TALVORA_LLM_CHARS_PER_TOKEN");
  if (!value || value->empty()) return kDefaultCharsPerToken;
  std::string_view text = *value;
  // A standard decimal reader takes a leading plus sign; from_chars does not.
  if (text.front() == '+') text.remove_prefix(1);
  // "+3.5" is read as 3.5, while "++3" and "-3" give the default.
  if (text.empty() || text.front() == '+' || text.front() == '-') return kDefaultCharsPerToken;
  double factor = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), factor);
  // The whole text must be consumed, so "3.5x" is refused and not read as 3.5.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultCharsPerToken;
  if (!(factor > 0.5)) return kDefaultCharsPerToken;  // also NaN
  return factor;
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The end of
// the text counts as a boundary.
bool is_char_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The largest character boundary at or below `max` (0 when none is above the start).
std::size_t floor_boundary(std::string_view text, std::size_t max) {
  // For "aé" (61 C3 A9) and a `max` of 2, byte 2 is a continuation byte, so the cut falls back to
  // 1.
  if (max >= text.size()) return text.size();
  std::size_t at = max;
  while (at > 0 && !is_char_boundary(text, at)) --at;
  return at;
}

// The end of the first character of a non-empty text.
std::size_t first_char_end(std::string_view text) {
  std::size_t at = 1;
  while (at < text.size() && !is_char_boundary(text, at)) ++at;
  return at;
}

// The root locale keeps the variable name independent of the system's language; Turkish rules
// would turn "i" into a dotted capital.
std::string to_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// "12" gives natural(12) and "0" suppressed. Empty text, "-1", "12k" and a number too large for 64
// bits all give off.
ThinkBudget parse_think_budget(std::string_view raw) {
  std::string_view text = util::text::trim(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return ThinkBudget::off();
  for (char c : text)
    if (c < '0' || c > '9') return ThinkBudget::off();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return ThinkBudget::off();
  return n == 0 ? ThinkBudget::suppressed() : ThinkBudget::natural(n);
}

}  // namespace

std::uint64_t llm_char_budget(std::uint64_t context_tokens, std::uint64_t reserve_tokens) {
  // The subtractions are guarded because unsigned values would wrap: a reserve of 200 in a context
  // of 100 leaves 0 tokens.
  std::uint64_t tokens = reserve_tokens >= context_tokens ? 0 : context_tokens - reserve_tokens;
  tokens = tokens <= kFixedReserveTokens ? 0 : tokens - kFixedReserveTokens;
  const double chars = chars_per_token() * static_cast<double>(tokens);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Converting a double beyond the integer's range is undefined, so large products and infinity
  // are clamped first. An infinite factor times 0 tokens is NaN, which fails both comparisons and
  // gives 0.
  if (!(chars < static_cast<double>(kMax))) return chars > 0 ? kMax : 0;
  return static_cast<std::uint64_t>(chars);
}

// With a limit of 5, "ab", "cd" and "efg" give "ab\ncd" (exactly 5 bytes) and "efg". A limit of 0
// gives no chunks.
std::vector<std::string> pack_lines_to_chunks(std::span<const std::string> lines, std::size_t max_bytes) {
  std::vector<std::string> chunks;
  if (max_bytes == 0) return chunks;
  std::string current;
  for (const std::string& line : lines) {
    if (line.size() > max_bytes) {
      if (!current.empty()) chunks.push_back(std::exchange(current, {}));
      std::string_view rest = line;
      while (rest.size() > max_bytes) {
        std::size_t cut = floor_boundary(rest, max_bytes);
        // A first character wider than the limit is taken whole, so that chunk exceeds the limit;
        // a cut of 0 would never advance the loop.
        if (cut == 0) cut = first_char_end(rest);
        chunks.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
      }
      // The tail stays open, so the following lines can still join it.
      current.assign(rest);
    } else if (current.empty()) {
      current = line;
    } else if (current.size() + 1 + line.size() > max_bytes) {
      chunks.push_back(std::exchange(current, line));
    } else {
      current += '\n';
      current += line;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::string clip_to_bytes(std::string_view text, std::size_t max_bytes) {
  // Here 0 means no limit, unlike in pack_lines_to_chunks.
  if (max_bytes == 0 || text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, floor_boundary(text, max_bytes)));
}

CappedText format_transcript_lines(std::span<const TranscriptLine> lines) {
  CappedText out;
  std::size_t total = 0;
  for (const TranscriptLine& line : lines) {
    std::string formatted = fmt::format("{} {}: {}\n", line.segment_id, line.speaker, util::text::trim(line.text));
    total += formatted.size();
    // The line that would cross the cap is dropped whole, and the notice comes on top of the cap.
    if (total > kTranscriptCapBytes) {
      out.text += kTranscriptTruncatedNotice;
      out.truncated = true;
      return out;
    }
    out.text += formatted;
  }
  return out;
}

CappedText truncate_meeting_notes(std::string_view notes) {
  // Notes of exactly the cap's size stay uncut.
  if (notes.size() <= kMeetingNotesCapBytes) return {std::string(notes), false};
  std::string text(notes.substr(0, floor_boundary(notes, kMeetingNotesCapBytes)));
  text += kNotesTruncatedNotice;
  return {std::move(text), true};
}

std::string think_budget_text(const ThinkBudget& budget) {
  switch (budget.kind) {
    case ThinkBudget::Kind::Off:
      return "Off";
    case ThinkBudget::Kind::Suppressed:
      return "Suppressed";
    case ThinkBudget::Kind::Natural:
      break;
  }
  return fmt::format("Natural({})", budget.tokens);
}

ThinkBudget resolve_think_budget(std::string_view task) {
  std::optional<std::string_view> value = env_text("TALVORA_THINK_BUDGET_" + to_upper(task));
  // Only an unset or invalid UTF-8 task variable falls through to the general one. One that is set
  // but empty is parsed as off and so overrides it.
  if (!value) value = env_text("TALVORA_THINK_BUDGET");
  if (!value) return ThinkBudget::off();
  const ThinkBudget budget = parse_think_budget(*value);
  if (budget.kind != ThinkBudget::Kind::Off)
    TLOG_INFO(kThinkingTarget, "llm think budget resolved", {"flow", task}, {"mode", think_budget_text(budget)});
  return budget;
}

}  // namespace talvora_offline_lib::llm
