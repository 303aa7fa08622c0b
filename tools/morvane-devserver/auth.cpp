#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>

namespace talvora_offline_lib::devserver {

Result<std::string> new_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return err("token: no random bytes from the system");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // The length is no secret (every token has 64 digits); the digits are.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string_view> bearer_token(std::string_view header_value) {
  constexpr std::string_view kScheme = "bearer";
  if (header_value.size() <= kScheme.size() || header_value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header_value[i])) != kScheme[i]) return std::nullopt;
  std::string_view token = header_value.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace talvora_offline_lib::devserver
