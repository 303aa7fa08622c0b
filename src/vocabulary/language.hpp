#pragma once
// Which language a text is written in, among the languages the Parakeet speech models know.
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::vocabulary {

// The two-letter code of the text's language among bg, hr, cs, da, nl, en, et, fi, fr, de, el, hu,
// it, lv, lt, mt, pl, pt, ro, sk, sl, es, sv, ru and uk; none when the text is too short or plain
// to tell, or in another language. Maltese is recognised by its own letters (ċ ġ ħ ż). Never fails.
std::optional<std::string> detect_text_language(std::string_view text);

}  // namespace talvora_offline_lib::vocabulary
