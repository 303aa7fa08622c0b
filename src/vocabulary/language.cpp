#include "vocabulary/language.hpp"

// The detector's header uses FILE without including it.
#include <cstdio>
#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace talvora_offline_lib::vocabulary {
namespace {

constexpr std::array<std::string_view, 24> kDetectable{"bg", "hr", "cs", "da", "nl", "en", "et", "fi",
                                                      "fr", "de", "el", "hu", "it", "lv", "lt", "pl",
                                                      "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};

// Maltese shares most of its words' shapes with Italian and English for a statistical detector, but
// no other listed language writes these letters.
constexpr double kMalteseLetterShare = 0.01;

bool is_maltese_letter(char32_t c) {
  switch (c) {
    case U'\u010B':  // ċ
    case U'\u010A':
    case U'\u0121':  // ġ
    case U'\u0120':
    case U'\u0127':  // ħ
    case U'\u0126':
    case U'\u017C':  // ż
    case U'\u017B':
      return true;
    default:
      return false;
  }
}

bool mostly_maltese_letters(std::string_view text) {
  std::size_t letters = 0, maltese = 0;
  while (!text.empty()) {
    const auto d = util::text::first_code_point(text);
    text.remove_prefix(std::max<std::size_t>(d.len, 1));
    if (!util::text::is_alphabetic(d.cp)) continue;
    ++letters;
    if (is_maltese_letter(d.cp)) ++maltese;
  }
  return letters > 0 && static_cast<double>(maltese) / static_cast<double>(letters) >= kMalteseLetterShare;
}

// The statistical detector's answer among the listed languages. `text` is valid UTF-8.
std::optional<std::string> cld2_language(const std::string& text) {
  CLD2::Language languages[3];
  int percents[3];
  double scores[3];
  int text_bytes = 0;
  bool reliable = false;
  const CLD2::Language top =
      CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, nullptr, 0, languages, percents,
                                     scores, nullptr, &text_bytes, &reliable);
  const std::string_view code = CLD2::LanguageCode(top);
  if (std::find(kDetectable.begin(), kDetectable.end(), code) == kDetectable.end()) return std::nullopt;
  return std::string(code);
}

}  // namespace

std::optional<std::string> detect_text_language(std::string_view input) {
  // The detector reads its buffer as UTF-8 and must not see broken sequences.
  const std::string text = util::text::utf8_lossy(input);
  if (mostly_maltese_letters(text)) return "mt";
  return cld2_language(text);
}

std::optional<std::string> Cld2LanguageDetector::detect(std::string_view text) const {
  // Polish writes ż too: without Maltese in the list, only the statistical answer counts.
  return cld2_language(util::text::utf8_lossy(text));
}

const LanguageDetector& default_language_detector() {
  static const Cld2LanguageDetector detector;
  return detector;
}

}  // namespace talvora_offline_lib::vocabulary
