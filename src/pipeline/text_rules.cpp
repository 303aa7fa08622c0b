/*
 * Removes hesitation words from recognised segments and repairs what their removal disturbs. Each
 * segment is first scanned for fillers, and one without any is moved through untouched. Otherwise
 * the remaining words become the source from which text, start and end are rebuilt, with
 * upper_first_character restoring a lost sentence capital.
 */
#include "pipeline/text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <string>

#include "util/text.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// Compares whole words after dropping one comma: "Uh," matches, while "uh,," and "uh." do not, as
// they are still three bytes long. "um" needs the language to be exactly "en".
bool is_filler(std::string_view word, std::string_view language) {
  if (!word.empty() && word.back() == ',') word.remove_suffix(1);
  if (word.size() != 2) return false;
  if (util::text::iequals_ascii(word, "uh")) return true;
  return language == "en" && util::text::iequals_ascii(word, "um");
}

bool starts_upper_case(std::string_view word) {
  const auto first = util::text::first_code_point(word);
  return first.len > 0 && u_isUUppercase(static_cast<UChar32>(first.cp));
}

}  // namespace

std::string upper_first_character(std::string_view text) {
  const auto first = util::text::first_code_point(text);
  if (first.len == 0) return std::string(text);
  // One code point takes at most two UTF-16 units. The result gets more room because full
  // upper-casing can turn one character into several.
  std::array<UChar, 2> source{};
  std::int32_t source_len = 0;
  UBool failed = false;
  U16_APPEND(source.data(), source_len, 2, static_cast<UChar32>(first.cp), failed);
  if (failed) return std::string(text);
  std::array<UChar, 8> upper{};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects the root rules, so the result does not depend on the system language:
  // "i" becomes "I" even on a Turkish system.
  const std::int32_t upper_len =
      u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), source.data(), source_len, "", &status);
  if (U_FAILURE(status) || upper_len > static_cast<std::int32_t>(upper.size())) return std::string(text);

  std::string out;
  for (std::int32_t i = 0; i < upper_len;) {
    UChar32 c = 0;
    U16_NEXT(upper.data(), i, upper_len, c);
    util::text::append_utf8(out, static_cast<char32_t>(c));
  }
  out.append(text.substr(first.len));
  return out;
}

std::vector<stt::TranscribedChunk> strip_filler_words(std::vector<stt::TranscribedChunk> segments,
                                                      std::string_view language) {
  std::vector<stt::TranscribedChunk> out;
  out.reserve(segments.size());
  for (auto& segment : segments) {
    bool any_filler = false;
    for (const auto& w : segment.words) any_filler = any_filler || is_filler(w.word, language);
    if (!any_filler) {
      out.push_back(std::move(segment));
      continue;
    }
    // Must be worked out before the loop below moves the words out of the segment. With it, "Uh,
    // so yes" becomes "So yes".
    const bool capital_opening =
        !segment.words.empty() && is_filler(segment.words.front().word, language) &&
        starts_upper_case(segment.words.front().word);
    std::vector<stt::Word> kept;
    for (auto& w : segment.words)
      if (!is_filler(w.word, language)) kept.push_back(std::move(w));
    if (kept.empty()) continue;
    if (capital_opening) kept.front().word = upper_first_character(kept.front().word);

    std::string text;
    for (const auto& w : kept) {
      if (!text.empty()) text += ' ';
      text += w.word;
    }
    // The words are joined with single spaces, so the spacing of the old text is not kept. The
    // times shrink to the first and last kept word, which is why both are read before kept is
    // moved away.
    segment.text = std::move(text);
    segment.start = kept.front().start;
    segment.end = kept.back().end;
    segment.words = std::move(kept);
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline
