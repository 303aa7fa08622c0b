#pragma once
// The normalised surface form under which personal-data mentions, registry variants and speaker
// names are compared.
#include <string>
#include <string_view>

namespace talvora_offline_lib::pii {

// NFKC, then each character lower-cased on its own (no context: capital sigma is always small
// sigma), then canonically decomposed with every combining mark (Mn, Mc, Me) dropped, and runs of
// White_Space collapsed to one space with none at either end.
// "  José   ÁLVAREZ " -> "jose alvarez"; full-width letters read as their ordinary forms.
// An all-ASCII text takes a shortcut with the same result (ASCII is stable under NFKC and NFD, has
// no marks, and lower-cases by A-Z alone).
std::string recompose_unicode_string(std::string_view text);

namespace detail {
// The general path through the Unicode library, whatever the text; the shortcut must agree with it.
std::string recompose_general(std::string_view text);
}  // namespace detail

}  // namespace talvora_offline_lib::pii
