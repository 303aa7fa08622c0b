#pragma once
// SHA-256 digests as lowercase hex.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

std::string sha256_hex(std::string_view bytes);

// Reads the file in blocks, so large model files do not have to fit in memory.
// Error: "sha256 {path}: {cause}".
Result<std::string> sha256_file(const std::filesystem::path& path);

// Incremental form for data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // The digest of everything given so far; the object starts over afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::util
