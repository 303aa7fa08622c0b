#pragma once
// Which language a text is written in, among the languages the Parakeet speech models know.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvora_offline_lib::vocabulary {

// The two-letter code of the text's language among bg, hr, cs, da, nl, en, et, fi, fr, de, el, hu,
// it, lv, lt, mt, pl, pt, ro, sk, sl, es, sv, ru and uk; none when the text is too short or plain
// to tell, or in another language. Maltese is recognised by its own letters (ċ ġ ħ ż). Never fails.
std::optional<std::string> detect_text_language(std::string_view text);

// The language detector the candidate-term finder asks: one of the 24 codes bg, cs, da, de, el, en,
// es, et, fi, fr, hr, hu, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, uk, or none.
class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  virtual std::optional<std::string> detect(std::string_view text) const = 0;
};

// detect_text_language without Maltese.
class Cld2LanguageDetector final : public LanguageDetector {
 public:
  std::optional<std::string> detect(std::string_view text) const override;
};

// The process's detector (a Cld2LanguageDetector).
const LanguageDetector& default_language_detector();

// For tests: answers the same code for every text (none for an empty code).
class FixedLanguageDetector final : public LanguageDetector {
 public:
  explicit FixedLanguageDetector(std::string code) : code_(std::move(code)) {}
  std::optional<std::string> detect(std::string_view) const override {
    if (code_.empty()) return std::nullopt;
    return code_;
  }

 private:
  std::string code_;
};

}  // namespace talvora_offline_lib::vocabulary
