/*
 * Holds the shared steps for asking a language model about a transcript and reading its answer. On
 * the way out, a provider is tested for whether it may read the text, and prompts and grammars
 * take their category and policy wording from here. On the way back, the JSON object is cut from
 * the reply, its rows are checked for shape, and category fields and quoted names are cleaned up.
 * A row's line number is then checked against a table built from the same chunk the model read.
 * The functions keep no state between calls.
 */
#include "pii_detect/llm_common.hpp"

#include <fmt/format.h>

#include <array>

#include "pii/normalize.hpp"
#include "pii/registry.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

// Indexed by the numeric value of PiiCategory, and read_reply_category casts an index back to a
// category. The order must therefore follow the enum, and the letters must match the `cat` rule in
// grammar_common_rules.
constexpr std::array<char, 11> kLetters = {'P', 'O', 'L', 'E', 'T', 'I', 'A', 'D', 'R', 'G', 'X'};
// Parallel to kLetters: index 7 is 'D' there and the sentence on dates here. An empty entry keeps
// its place so that later ones don't shift.
constexpr std::array<std::string_view, 11> kDescriptions = {
    "Named individuals, including partial names, nicknames and forms of address.",
    "Companies, institutions, schools, teams, associations.",
    "Streets, towns, buildings and other places precise enough to identify someone.",
    "",
    "",
    "National, passport or membership numbers.",
    "",
    "Dates of birth and other dates tied to one person.",
    "Roles that are unique within a small organization.",
    "A person's age.",
    "Any other detail that identifies one specific person.",
};

// On a match `len` receives the mark's size in bytes, 1 for a straight quote and 3 for a curly
// one; otherwise it is left alone.
bool starts_with_cp(std::string_view s, std::initializer_list<char32_t> marks, std::size_t& len) {
  const auto d = util::text::first_code_point(s);
  if (d.len == 0) return false;
  for (char32_t m : marks) {
    if (d.cp == m) {
      len = d.len;
      return true;
    }
  }
  return false;
}

bool ends_with_cp(std::string_view s, std::initializer_list<char32_t> marks, std::size_t& len) {
  if (s.empty()) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character. A text
  // ending in U+201D ends in the bytes E2 80 9D, so `start` moves back two bytes and `len` becomes
  // 3.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = util::text::first_code_point(s.substr(start));
  for (char32_t m : marks) {
    if (d.cp == m) {
      len = s.size() - start;
      return true;
    }
  }
  return false;
}

}  // namespace

char category_letter(PiiCategory c) { return kLetters[static_cast<std::size_t>(c)]; }

std::string_view category_description(PiiCategory c) { return kDescriptions[static_cast<std::size_t>(c)]; }

std::string_view policy_scope_sentence(settings::PiiPolicy policy) {
  switch (policy) {
    case settings::PiiPolicy::participants:
      return "Only people who actually take part in this conversation. A person merely talked ABOUT is not in scope.";
    case settings::PiiPolicy::natural_persons:
      return "Every private individual, whether they speak or are only mentioned. Public figures (politicians, "
             "celebrities, historical figures) are NOT in scope.";
    case settings::PiiPolicy::all_persons:
      return "Every named person, including public figures.";
  }
  return "";
}

std::string_view policy_review_sentence(settings::PiiPolicy policy) {
  switch (policy) {
    case settings::PiiPolicy::participants:
      return "Only people who take part in the conversation are coded. People merely talked about are deliberately "
             "left uncoded \u2014 do NOT report them as missed.";
    case settings::PiiPolicy::natural_persons:
      return "Public figures (politicians, celebrities, historical figures) are deliberately left uncoded \u2014 do "
             "NOT report them as missed. Private individuals are in scope.";
    case settings::PiiPolicy::all_persons:
      return "Every named person is in scope.";
  }
  return "";
}

std::optional<PiiCategory> read_reply_category(std::string_view field) {
  const std::string_view t = util::text::trim(field);
  // Only the exact upper-case letter counts here; a lower-case "p" goes on to be read as a
  // category name.
  if (t.size() == 1) {
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
      if (t[0] == kLetters[i]) return static_cast<PiiCategory>(i);
    }
  }
  if (auto c = settings::parse_category(t)) return talvora_offline_lib::pii::to_pii_category(*c);
  return std::nullopt;
}

bool category_enabled(const std::vector<settings::CategoryConfig>& categories, PiiCategory c) {
  const auto wanted = talvora_offline_lib::pii::to_settings_category(c);
  for (const auto& entry : categories) {
    // The first entry for a category decides, even if a later one disagrees.
    if (entry.category == wanted) return entry.enabled;
  }
  // Values 0 to 6 are the letters P to A in kLetters, so without an entry D, R, G and X are off.
  return static_cast<int>(c) < 7;
}

std::string strip_quotes(std::string_view input) {
  std::string s(input);
  for (;;) {
    std::size_t open = 0;
    if (!starts_with_cp(s, {U'"', U'\u201C', U'\u201E', U'\u2018', U'\''}, open) || open == s.size()) return s;
    std::string_view r = std::string_view(s).substr(open);
    std::size_t close = 0;
    // A mark at the start alone is kept: `"Anna` comes back unchanged, while `"Anna'` becomes
    // `Anna`. Each further round works on a shorter text, so the loop ends.
    if (!ends_with_cp(r, {U'"', U'\u201D', U'\u201C', U'\u2019', U'\''}, close)) return s;
    r.remove_suffix(close);
    const std::string_view trimmed = util::text::trim(r);
    if (trimmed.empty() || trimmed == s) return s;
    s = std::string(trimmed);
  }
}

// Drops whatever the model wrote around the object: `Result: {"rows":[]} done` gives
// `{"rows":[]}`. A "}" that comes only before the first "{" is malformed. The answer is a view
// into `reply`, which must outlive it.
Result<std::string_view> extract_json_object(std::string_view reply) {
  const std::size_t first = reply.find('{');
  if (first == std::string_view::npos) return err("no JSON object in reply");
  const std::size_t last = reply.rfind('}');
  if (last == std::string_view::npos) return err("unterminated JSON object");
  if (last < first) return err("malformed JSON");
  return reply.substr(first, last - first + 1);
}

Result<util::json::Value> reply_rows(std::string_view object_text, std::string_view key, std::size_t row_size) {
  namespace json = util::json;
  json::Value root = TRY(json::parse(object_text));
  json::Value rows;
  if (root.is_array()) {
    rows = std::move(root);
  } else if (root.is_object()) {
    const json::Value* found = nullptr;
    // Goes through all members even after a match, because a second `key` must be an error rather
    // than be silently ignored.
    for (const auto& m : root.members()) {
      if (m.key != key) continue;
      if (found) return err(json::duplicate_field(key, m.key_pos));
      found = &m.value;
    }
    if (!found) return err(json::missing_field(key, root.end()));
    rows = *found;
  } else {
    return err(json::invalid_type(root, "a map"));
  }
  if (!rows.is_array()) return err(json::invalid_type(rows, "a sequence"));
  for (const auto& row : rows.items()) {
    if (!row.is_array()) return err(json::invalid_type(row, "a tuple"));
    if (row.items().size() != row_size) {
      return err(json::at(fmt::format("invalid length {}, expected a tuple of size {}", row.items().size(), row_size),
                          row.begin()));
    }
  }
  return rows;
}

std::vector<NumberedLine> numbered_line_table(std::string_view chunk) {
  std::vector<NumberedLine> out;
  std::size_t pos = 0;
  // `<=` lets the last line be read without a line feed after it; `pos` then becomes size + 1 and
  // ends the loop.
  while (pos <= chunk.size()) {
    std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) nl = chunk.size();
    const std::string_view line = chunk.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] != '[') continue;
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos) continue;
    std::string_view digits = line.substr(1, close - 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // The largest 64-bit number has 20 digits, so anything longer is skipped, even when it only
    // has leading zeros.
    if (digits.empty() || digits.size() > 20) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
      // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5
      // still fits and gives UINT64_MAX, while 6 makes the limit one smaller and the line is
      // skipped.
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (!ok) continue;
    out.push_back({n, talvora_offline_lib::pii::normalize_surface(line.substr(close + 2))});
  }
  return out;
}

std::optional<std::uint64_t> locate_in_lines(const std::vector<NumberedLine>& table, std::uint64_t line,
                                             std::string_view norm) {
  for (const auto& entry : table) {
    if (entry.number == line && entry.norm.find(norm) != std::string::npos) return entry.number;
  }
  for (const auto& entry : table) {
    if (entry.norm.find(norm) != std::string::npos) return entry.number;
  }
  return std::nullopt;
}

// `char` leaves out bare quotes, backslashes and control characters, so a generated string stays
// valid JSON. `int` allows one to six digits, so a larger line number can't be written. `cat`
// takes the letters and `category` the full names.
std::string_view grammar_common_rules() {
  return "ws ::= [ \\t\\n]*\n"
         "string ::= \"\\\"\" chars \"\\\"\"\n"
         "chars ::= char*\n"
         "char ::= [^\"\\\\\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" hex hex hex hex)\n"
         "hex ::= [0-9a-fA-F]\n"
         "int ::= [0-9] [0-9]? [0-9]? [0-9]? [0-9]? [0-9]?\n"
         "bool ::= \"true\" | \"false\"\n"
         "cat ::= \"\\\"P\\\"\" | \"\\\"O\\\"\" | \"\\\"L\\\"\" | \"\\\"E\\\"\" | \"\\\"T\\\"\" | \"\\\"I\\\"\" | "
         "\"\\\"A\\\"\" | \"\\\"D\\\"\" | \"\\\"R\\\"\" | \"\\\"G\\\"\" | \"\\\"X\\\"\"\n"
         "category ::= \"\\\"PERSON\\\"\" | \"\\\"ORG\\\"\" | \"\\\"LOCATION\\\"\" | \"\\\"EMAIL\\\"\" | "
         "\"\\\"PHONE\\\"\" | \"\\\"ID\\\"\" | \"\\\"ACCOUNT\\\"\" | \"\\\"DATE\\\"\" | \"\\\"ROLE\\\"\" | "
         "\"\\\"AGE\\\"\" | \"\\\"OTHER\\\"\"\n";
}

std::optional<ProviderRefusal> provider_refusal(const llm::LlmProvider& provider,
                                               const util::runtime::CancellationToken& cancel) {
  using Kind = ProviderRefusal::Kind;
  const auto caps = provider.capabilities();
  // Tested before `offline`, because a disabled provider also calls itself offline and would
  // otherwise get past the remote test. The look at the model file comes last, as it may have to
  // wait.
  if (!caps.enabled || provider.id() == "disabled") return ProviderRefusal{Kind::no_provider, "no_provider"};
  if (!caps.offline) return ProviderRefusal{Kind::remote_provider, "remote_provider:" + std::string(provider.id())};
  if (!provider.model_installed(cancel)) return ProviderRefusal{Kind::model_missing, "model_missing"};
  return std::nullopt;
}

std::string loggable_reason(std::string_view reason) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    const char c = reason[i];
    if (quoted) {
      // Skips the character after a backslash, so an escaped quote does not end the run early and
      // let the rest of the value into the log. `got "Anna \"A\" B" here` becomes `got "…" here`.
      if (c == '\\' && i + 1 < reason.size()) {
        ++i;
      } else if (c == '"') {
        out += "\u2026\"";
        quoted = false;
      }
      continue;
    }
    out += c;
    if (c == '"') quoted = true;
  }
  // A run still open at the end is masked too: `near "Ann` becomes `near "…`.
  if (quoted) out += "\u2026";
  return out;
}

std::size_t scalar_count(std::string_view s) { return talvora_offline_lib::pii::char_count(s); }

}  // namespace talvora_offline_lib::pii_detect
