/*
 * Turns environment text into switches and numbers. Each reader fetches its variable, drops it
 * when it is unset or not UTF-8, and hands the rest to the matching parser. Number parsers must
 * consume the whole text, so trailing characters make a value unreadable.
 */
#include "pipeline/stt/tuning.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::stt::tuning {
namespace {

// The view points into the environment's own storage, so it is parsed at once and not kept.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view text(v);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

template <typename F>
std::optional<F> parse_float(std::string_view text) {
  // std::from_chars takes no leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // A second sign ("+-1", "++1") is not a number.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range magnitudes read as infinity or zero, as a decimal reader rounds them.
  if (ec == std::errc::result_out_of_range) {
    // The exponent's sign tells the two cases apart: "1e999" gives infinity, "-1e-999" gives minus
    // zero.
    const bool negative = text.front() == '-';
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find('-', text.find_first_of("eE")) != std::string_view::npos;
    // Trailing text still counts: "1e999x" is no number.
    if (end != text.data() + text.size()) return std::nullopt;
    if (tiny) return negative ? -F(0) : F(0);
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool parse_switch(std::string_view text) { return !(util::text::iequals_ascii(text, "false") || text == "0"); }

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
// The range is that of float: "1e40" is infinity here but finite in parse_f64.
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Also turns away a second sign, as in "++1" or "+-1".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow gives none, unlike the float parsers: 18446744073709551616 is one too large.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool read_switch(const char* name, bool default_value) {
  const auto text = env_text(name);
  return text ? parse_switch(*text) : default_value;
}

std::optional<double> read_f64(const char* name) {
  const auto text = env_text(name);
  return text ? parse_f64(*text) : std::nullopt;
}

std::optional<float> read_f32(const char* name) {
  const auto text = env_text(name);
  return text ? parse_f32(*text) : std::nullopt;
}

std::optional<std::uint64_t> read_u64(const char* name) {
  const auto text = env_text(name);
  return text ? parse_u64(*text) : std::nullopt;
}

}  // namespace talvora_offline_lib::pipeline::stt::tuning
