#pragma once
// Per-run secrets that keep other local programs and web pages out of a loopback server: a fresh
// random token, and the comparison of a presented token with it in constant time.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

// 32 bytes from the system's cryptographic random source, as 64 lower-case hex digits. Error: "no
// random bytes from the system".
Result<std::string> new_secret_token();

// Whether `given` is `expected`, in time that depends only on the lengths, so the answer's timing
// tells nothing about how much of a guess was right (the length is no secret: every token has 64
// digits). An empty `expected` matches nothing.
bool secret_token_matches(std::string_view given, std::string_view expected);

}  // namespace talvora_offline_lib::util
