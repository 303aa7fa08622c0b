/*
 * Makes the token, reads the one a client sent from its header value and compares the two; the
 * random source and the comparison come from util.
 */
#include "auth.hpp"

#include <cctype>

#include "util/secret_token.hpp"

namespace talvora_offline_lib::devserver {

Result<std::string> new_token() { return TRY_CTX(util::new_secret_token(), "token"); }

bool token_matches(std::string_view given, std::string_view expected) {
  return util::secret_token_matches(given, expected);
}

std::optional<std::string_view> bearer_token(std::string_view header_value) {
  constexpr std::string_view kScheme = "bearer";
  // Must come before the loop, which reads six characters. "bearer" alone and "bearerx y" both end
  // here.
  if (header_value.size() <= kScheme.size() || header_value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header_value[i])) != kScheme[i]) return std::nullopt;
  // A view into the caller's header text, valid only as long as that text.
  std::string_view token = header_value.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace talvora_offline_lib::devserver
