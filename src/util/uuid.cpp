/*
 * Makes random version 4 UUIDs from OpenSSL's generator and checks the hyphenated text form; the
 * check looks at length, hyphens and hex digits alone, so a UUID of another version passes too.
 */
#include "util/uuid.hpp"
#include "util/openssl_init.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace talvora_offline_lib::util {

std::string new_uuid_v4() {
  init_openssl();
  std::array<unsigned char, 16> b{};
  // Identifiers must not repeat; without a working random source there is no safe way on.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("talvora: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  // The mask keeps four random bits under the fixed ones: 0xA7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, which is_uuid
    // tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace talvora_offline_lib::util
