/*
 * Makes random hex tokens and checks a presented one against the expected one.
 */
#include "util/secret_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace talvora_offline_lib::util {

Result<std::string> new_secret_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return err("no random bytes from the system");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  // A plain memset here could be optimised away, leaving the raw bytes on the stack.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

bool secret_token_matches(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both, so the lengths must match first.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace talvora_offline_lib::util
