/*
 * Turns a comma-separated directive string into a default level plus levels for chosen targets,
 * and decides from them whether an event passes. Filter::parse builds the filter piece by piece
 * and gives up at the first bad piece, so a half-read string never becomes a filter.
 * filter_from_env_value sits on top and swaps a failed parse for the defaults plus a warning.
 * Filter::enabled only reads the finished list, scanning it from start to end on each call.
 */
#include "util/log_filter.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace talvora_offline_lib::log {
namespace {

// Folds ASCII letters of `a` only, so `b` must already be lower case: "WARN" against "warn"
// matches, the reverse does not.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// The index is the numeric level, so "Warn" gives 2. The order of kNames must agree with the
// values of Level, because enabled compares the two as integers.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (iequals(word, kNames[i])) return i;
  }
  return std::nullopt;
}

// Module paths, library names and C-library tags: letters, digits and _ : . -
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

// `target` is `prefix` itself or one of its "::" children.
bool target_matches(std::string_view target, std::string_view prefix) {
  // The "::" test stops a plain prefix from matching: "app::db" covers "app::db::pool" but not
  // "app::dbx".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// For error texts: the variable may hold bytes that are not text or control characters.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// The parse result is dereferenced unchecked, so kDefaultDirectives must remain a string that
// parse accepts.
Filter Filter::defaults() {
  // Never destroyed, for the same reason as the logger's own filter before it is installed.
  static const Filter& kDefaults = *new Filter(*parse(kDefaultDirectives));
  return kDefaults;
}

Result<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  std::size_t pos = 0;
  // With "info," the last pass starts at pos 5, equal to the size, and finds an empty piece; pos
  // then becomes 6 and ends the loop.
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view piece = util::text::trim_blanks(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    any = true;

    // Splits at the first '=', so "a=b=debug" has the level word "b=debug" and is rejected.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before targets: a bare "info" sets the default, while "info=debug"
      // names a target called info.
      if (auto level = parse_level(piece)) {
        f.default_level_ = *level;
        continue;
      }
      if (!valid_target(piece)) return err(fmt::format("invalid directive `{}`", printable(piece)));
      f.directives_.push_back({std::string(piece), static_cast<int>(Level::trace)});
      continue;
    }
    const std::string_view target = util::text::trim_blanks(piece.substr(0, eq));
    const std::string_view level_word = util::text::trim_blanks(piece.substr(eq + 1));
    if (!valid_target(target)) return err(fmt::format("invalid target in directive `{}`", printable(piece)));
    const auto level = parse_level(level_word);
    if (!level) return err(fmt::format("invalid level `{}` in directive `{}`", printable(level_word), printable(piece)));
    std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
    f.directives_.push_back({std::string(target), *level});
  }
  // A string of only commas and blanks is an error, not a filter left at its initial level.
  if (!any) return err("no directives");
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  int max_level = default_level_;
  // Stored targets are never empty, so a first match beats 0. Under the default directives an info
  // event on "talvora_offline_lib::onnx" matches the 19-byte debug entry and the 25-byte warn
  // entry; warn is longer, so the event is refused.
  std::size_t best = 0;
  for (const auto& d : directives_) {
    if (d.target.size() > best && target_matches(target, d.target)) {
      best = d.target.size();
      max_level = d.max_level;
    }
  }
  return static_cast<int>(level) <= max_level;
}

FilterChoice filter_from_env_value(const char* value) {
  if (value == nullptr) return {Filter::defaults(), {}};
  if (*value == '\0') {
    return {Filter::defaults(), fmt::format("talvora: {} is empty; using the default log filter \"{}\"", kFilterEnvVar,
                                            kDefaultDirectives)};
  }
  auto parsed = Filter::parse(value);
  if (!parsed) {
    return {Filter::defaults(), fmt::format("talvora: ignoring {}: {}; using the default log filter \"{}\"",
                                            kFilterEnvVar, parsed.error(), kDefaultDirectives)};
  }
  return {std::move(*parsed), {}};
}

}  // namespace talvora_offline_lib::log
