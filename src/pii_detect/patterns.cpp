#include "pii_detect/patterns.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "pii/registry_ops.hpp"
#include "pii/shape_checks.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace reg = talvora_offline_lib::pii;

thread_local std::uint64_t t_steps = 0;

// ---- character classes, from ICU so that they follow the Unicode properties exactly

// The ranges of an ICU set as the inside of an RE2 bracket expression.
std::string class_ranges(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  std::string out;
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i);
    const UChar32 b = set.getRangeEnd(i);
    if (a >= 0xD800 && b <= 0xDFFF) continue;  // surrogates never occur in UTF-8 text
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(a));
    if (b != a) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(b));
  }
  return out;
}

// One compiled expression. The body of the hit is the one capture group that took part; around
// it the expression may consume one neighbour character that stands for a word boundary.
struct Expr {
  std::unique_ptr<RE2> re;
  bool looks_behind = false;  // consumes the character before the body
};

struct Expressions {
  Expr iban, belgian, nine, intl_phone, national_phone, na_phone, long_run;
};

Expr compile(const std::string& pattern, bool looks_behind) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  Expr e{std::make_unique<RE2>(pattern, options), looks_behind};
  if (!e.re->ok())
    TLOG_ERROR("talvora_offline_lib::pii_detect::patterns", "pattern does not compile", {"error", e.re->error()});
  return e;
}

// The classes the expressions are built from. Over text that is all ASCII the Unicode classes hold
// exactly their ASCII members, so such text is matched with the much smaller ASCII forms.
struct Classes {
  std::string word;   // alphabetic, mark, decimal digit, connector punctuation, join control
  std::string space;  // White_Space
  std::string digit;  // decimal digit (Nd)
};

Expressions build(const Classes& c) {
  const std::string& word = c.word;
  const std::string& space = c.space;
  const std::string& d = c.digit;
  const std::string s = space;  // used inside brackets
  // \b before a word character: the text's start or one non-word character, consumed.
  const std::string before = "(?:^|[^" + word + "])";
  // \b after a word character: one non-word character, consumed, or the text's end.
  const std::string after = "(?:[^" + word + "]|$)";
  const std::string sep_phone = "[" + s + "./-]";

  Expressions x;
  x.iban = compile(before + "([A-Z]{2}" + d + "{2}(?:[ ]?[A-Z0-9]{2,4}){3,8})" + after, true);
  x.belgian = compile(before + "(" + d + "{2}[." + s + "]?" + d + "{2}[." + s + "]?" + d + "{2}[-" + s + "]?" + d +
                          "{3}[." + s + "]?" + d + "{2})" + after,
                      true);
  x.nine = compile(before + "(" + d + "{9})" + after, true);
  const std::string intl_rest =
      d + "{1,3}" + sep_phone + "?\\(?" + d + "{1,4}\\)?(?:" + sep_phone + "?" + d + "{2,4}){2,4}";
  x.intl_phone = compile("(?:(\\+" + intl_rest + ")|" + before + "(00" + intl_rest + "))" + after, true);
  x.national_phone = compile(before + "(0" + d + "{1,3}(?:" + sep_phone + "?" + d + "{2,4}){2,4})" + after, true);
  const std::string na_rest = "[2-9]" + d + "{2}\\)?[" + s + ".-]" + d + "{3}[" + s + ".-]" + d + "{4}";
  x.na_phone = compile("(?:(\\(" + na_rest + ")|" + before + "(" + na_rest + "))" + after, true);
  x.long_run = compile(before + "(" + d + "{10,16})" + after, true);
  return x;
}

const Expressions& expressions(bool ascii_text) {
  static const Expressions unicode = build(
      {class_ranges("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"), class_ranges("[:White_Space:]"), "\\p{Nd}"});
  static const Expressions ascii = build({"0-9A-Za-z_", "\\t-\\r ", "[0-9]"});
  return ascii_text ? ascii : unicode;
}

struct ByteMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Successive non-overlapping matches, left to right, each search resuming where the previous
// body ended. `accept` sees each body and may shorten it (a new end) or reject it (none); the
// search then resumes at the accepted end, or behind the rejected body.
template <typename Accept>
void for_each_match(const Expr& e, std::string_view text, Accept accept) {
  if (!e.re || !e.re->ok()) return;
  const int groups = e.re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  std::size_t resume = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (resume <= text.size()) {
    // The character before the resume point may stand for the boundary the next body needs.
    const std::size_t from = e.looks_behind && resume > 0 ? resume - 1 : resume;
    if (!e.re->Match(whole, from, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
      t_steps += text.size() - from;
      return;
    }
    t_steps += static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size() - from + 1;
    const re2::StringPiece* body = nullptr;
    for (int g = 1; g <= groups; ++g) {
      if (sub[static_cast<std::size_t>(g)].data() != nullptr) {
        body = &sub[static_cast<std::size_t>(g)];
        break;
      }
    }
    if (!body) return;
    const auto b = static_cast<std::size_t>(body->data() - text.data());
    const std::size_t end = b + body->size();
    if (b < resume) {  // cannot happen: the consumed neighbour is never part of an earlier body
      resume = std::max(resume + 1, end);
      continue;
    }
    const std::optional<std::size_t> kept = accept(ByteMatch{b, end});
    resume = kept ? *kept : end;
    if (resume <= b) resume = end;  // never stand still
  }
}

// UTF-16 offsets of byte positions, and back.
class Utf16Index {
 public:
  explicit Utf16Index(std::string_view text) : text_(text) {
    t_steps += text.size();
    ascii_ = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii_) return;
    units_.resize(text.size() + 1);
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      units_[i] = u;
      u += static_cast<std::uint32_t>(util::utf16_units_of_lead_byte(static_cast<unsigned char>(text[i])));
    }
    units_[text.size()] = u;
  }
  bool ascii() const { return ascii_; }
  std::uint64_t units_before(std::size_t byte) const {
    byte = std::min(byte, text_.size());
    return ascii_ ? byte : units_[byte];
  }

 private:
  std::string_view text_;
  bool ascii_ = true;
  std::vector<std::uint32_t> units_;
};

void push_hit(std::vector<PatternHit>& hits, std::string_view text, const Utf16Index& index, std::size_t byte_start,
              std::size_t byte_end, PiiCategory category, bool weak) {
  t_steps += byte_end - byte_start;
  PatternHit hit;
  hit.start = index.units_before(byte_start);
  hit.end = index.units_before(byte_end);
  hit.surface = util::text::utf8_lossy(text.substr(byte_start, byte_end - byte_start));
  hit.weak = weak;
  hit.category = category;
  hits.push_back(std::move(hit));
}

int category_priority(PiiCategory c) {
  switch (c) {
    case PiiCategory::account: return 0;
    case PiiCategory::id: return 1;
    case PiiCategory::email: return 2;
    case PiiCategory::phone: return 3;
    default: return 4;
  }
}

// The match without its Unicode white space.
std::string compact(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    const std::size_t len = std::max<std::size_t>(1, d.len);
    if (!util::text::is_white_space(d.cp)) out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

bool is_phone_length(std::string_view match) {
  const std::size_t n = digits_of(match).size();
  return n >= 9 && n <= 14;
}

}  // namespace

std::vector<std::uint8_t> digits_of(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  return out;
}

bool iban_check(std::string_view match) {
  const std::string c = compact(match);
  if (c.size() < 15 || c.size() > 34) return false;
  return reg::iban_mod97_ok(c);
}

bool belgian_check(std::string_view match) {
  const auto d = digits_of(match);
  if (d.size() != 11) return false;
  if (d[2] * 10 + d[3] > 52 || d[4] * 10 + d[5] > 31) return false;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 9; ++i) n = n * 10 + d[i];
  const std::uint64_t c = d[9] * 10U + d[10];
  return c == 97 - n % 97 || c == 97 - (n + 2000000000ULL) % 97;
}

bool bsn_check(std::string_view match) {
  const auto d = digits_of(match);
  if (d.size() != 9) return false;
  if (std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v == 0; })) return false;
  std::int64_t s = 0;
  for (std::size_t i = 0; i < 8; ++i) s += static_cast<std::int64_t>(9 - i) * d[i];
  s -= d[8];
  return s % 11 == 0;
}

std::uint64_t pattern_steps() { return t_steps; }

std::vector<PatternHit> detect_patterns(std::string_view text) {
  std::vector<PatternHit> hits;
  if (text.empty()) return hits;
  const Utf16Index index(text);
  const Expressions& x = expressions(index.ascii());
  auto add_all = [&](const Expr& e, PiiCategory category, bool weak) {
    for_each_match(e, text, [&](ByteMatch m) -> std::optional<std::size_t> {
      push_hit(hits, text, index, m.start, m.end, category, weak);
      return m.end;
    });
  };
  auto add_checked = [&](const Expr& e, PiiCategory category, auto check) {
    for_each_match(e, text, [&](ByteMatch m) -> std::optional<std::size_t> {
      t_steps += m.end - m.start;  // the check reads the match
      if (!check(text.substr(m.start, m.end - m.start))) return std::nullopt;
      push_hit(hits, text, index, m.start, m.end, category, false);
      return m.end;
    });
  };

  // Every expression but the e-mail one needs a decimal digit, which ASCII text can only hold as 0-9,
  // and the e-mail one needs an at-sign: most segments skip them all.
  if (text.find('@') != std::string_view::npos) {
    for (const auto& m : reg::find_email_addresses(text, t_steps))
      push_hit(hits, text, index, m.start, m.end, PiiCategory::email, false);
  }
  if (index.ascii() && std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return hits;
  }
  for (const auto& m : reg::find_us_ssns(text, t_steps)) {
    push_hit(hits, text, index, m.start, m.end, PiiCategory::id, false);
  }
  for (const auto& m : reg::find_card_numbers(text, t_steps)) {
    push_hit(hits, text, index, m.start, m.end, PiiCategory::account, false);
  }
  // An IBAN may be followed by a short word or number that the expression takes as one more group
  // ("... 7654 32 EUR"); the check then fails on the longer text. The IBAN ends at a word boundary
  // inside the match: the longest prefix ending before a space that passes the check is the hit.
  for_each_match(x.iban, text, [&](ByteMatch m) -> std::optional<std::size_t> {
    std::size_t end = m.end;
    while (true) {
      t_steps += end - m.start;
      if (iban_check(text.substr(m.start, end - m.start))) {
        push_hit(hits, text, index, m.start, end, PiiCategory::account, false);
        return end;
      }
      const std::size_t space = text.substr(m.start, end - m.start).rfind(' ');
      if (space == std::string_view::npos || space == 0) return std::nullopt;
      end = m.start + space;
    }
  });
  add_checked(x.belgian, PiiCategory::id, belgian_check);
  add_checked(x.nine, PiiCategory::id, bsn_check);
  add_checked(x.intl_phone, PiiCategory::phone, is_phone_length);
  add_checked(x.national_phone, PiiCategory::phone, is_phone_length);
  add_checked(x.na_phone, PiiCategory::phone, is_phone_length);
  add_all(x.long_run, PiiCategory::id, true);

  t_steps += hits.size();
  std::stable_sort(hits.begin(), hits.end(), [](const PatternHit& a, const PatternHit& b) {
    if (a.start != b.start) return a.start < b.start;
    const std::uint64_t la = a.end - std::min(a.end, a.start);
    const std::uint64_t lb = b.end - std::min(b.end, b.start);
    if (la != lb) return la > lb;
    if (a.weak != b.weak) return !a.weak;
    return category_priority(a.category) < category_priority(b.category);
  });
  std::vector<PatternHit> kept;
  for (auto& h : hits) {
    if (kept.empty() || h.start >= kept.back().end) kept.push_back(std::move(h));
  }
  return kept;
}

void register_pattern_hits(reg::PiiRegistry& registry, std::span<const PatternHit> hits, std::uint64_t position,
                           std::int64_t now, std::span<const settings::CategoryConfig> categories,
                           std::uint64_t& pattern_hits) {
  for (const auto& hit : hits) {
    if (!reg::category_config_or_default(categories, hit.category).enabled) continue;
    ++pattern_hits;
    reg::UpsertInput in;
    in.category = hit.category;
    in.surface = hit.surface;
    in.source = reg::EntitySource::pattern;
    in.status = hit.weak ? reg::EntityStatus::suggested : reg::EntityStatus::coded;
    in.is_participant = false;
    in.first_position = static_cast<std::int64_t>(std::min<std::uint64_t>(position, INT64_MAX));
    in.created_at = now;
    reg::upsert_pii_entity(registry, in, categories);
  }
}

}  // namespace talvora_offline_lib::pii_detect
