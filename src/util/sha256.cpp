/*
 * Computes SHA-256 through one OpenSSL digest context per Sha256 object: update() feeds it, and
 * finish_hex() turns the result into hex and resets it. sha256_hex() and sha256_file() are built
 * on that class.
 */
#include "util/sha256.hpp"
#include "util/openssl_init.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace talvora_offline_lib::util {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // The comma operator runs init_openssl() before the context is created.
  Impl() : ctx((init_openssl(), EVP_MD_CTX_new())) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from object has a null impl_ and must be assigned again before update() or finish_hex().
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return err(fmt::format("sha256 {}: {}", path.string(), std::strerror(errno)));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (true) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) h.update(std::string_view(buf.data(), n));
    // A short read means end of file or an error; ferror() below tells which. A 2.5 MiB file takes
    // reads of 1, 1 and 0.5 MiB.
    if (n < buf.size()) break;
  }
  bool failed = std::ferror(f) != 0;
  // fclose() may change errno, so the cause is kept first.
  int saved = errno;
  std::fclose(f);
  if (failed) return err(fmt::format("sha256 {}: {}", path.string(), std::strerror(saved)));
  return h.finish_hex();
}

}  // namespace talvora_offline_lib::util
