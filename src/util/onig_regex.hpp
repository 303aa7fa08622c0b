#pragma once
// Oniguruma regular expressions (the tokenizers' split patterns), UTF-8, byte offsets.
//
// libonig also exports POSIX names (regcomp, regexec, ...). Linked normally, those would replace
// glibc's for the whole process, and everything that uses POSIX regex (GoogleTest among others)
// would call into Oniguruma with glibc's structures. So the library is opened privately
// (RTLD_LOCAL) and reached only through this class.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

struct RegexMatch {
  std::size_t begin = 0;  // byte offset of the first matched byte
  std::size_t end = 0;    // byte offset after the last matched byte
};

class OnigRegex {
 public:
  // Ruby syntax (what tokenizer.json patterns are written in). Errors: "regex {pattern}: {cause}".
  static Result<OnigRegex> compile(std::string_view pattern, bool ignore_case = false);

  OnigRegex(OnigRegex&&) noexcept;
  OnigRegex& operator=(OnigRegex&&) noexcept;
  ~OnigRegex();

  // The first match that starts at or after `start`. Safe to call from several threads at once.
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
  // Every non-overlapping match, left to right (an empty match advances by one character).
  std::vector<RegexMatch> find_all(std::string_view text) const;

 private:
  struct Impl;
  explicit OnigRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::util
