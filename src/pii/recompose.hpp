#pragma once
// The normalised surface form under which personal-data mentions, registry variants and speaker
// names are compared.
#include <string>
#include <string_view>

namespace talvora_offline_lib::pii {

// NFKC, then each character lower-cased on its own (no context: capital sigma is always small
// sigma), then canonically decomposed with every combining mark (Mn, Mc, Me) dropped, and runs of
// White_Space collapsed to one space with none at either end. The invisible format characters that
// may sit inside a written word (soft hyphen U+00AD, U+200B-U+200D, word joiner U+2060, U+FEFF) are
// dropped, so "An\u00ADna" reads as "anna".
// "  José   ÁLVAREZ " -> "jose alvarez"; full-width letters read as their ordinary forms.
// An all-ASCII text takes a shortcut with the same result (ASCII is stable under NFKC and NFD, has
// no marks, and lower-cases by A-Z alone).
std::string recompose_unicode_string(std::string_view text);

// One of the invisible format characters above.
constexpr bool is_invisible_format(char32_t c) {
  return c == 0x00AD || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

namespace detail {
// The general path through the Unicode library, whatever the text; the shortcut must agree with it.
std::string recompose_general(std::string_view text);
}  // namespace detail

}  // namespace talvora_offline_lib::pii
