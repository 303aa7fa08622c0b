#pragma once
// The secret that keeps other local programs and web pages away from the commands: a fresh random
// token per run, printed once on the ready line and required on every command and event request.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::devserver {

// 32 bytes from the system's cryptographic random source, as 64 lower-case hex digits.
Result<std::string> new_token();

// Compares in time that depends only on the lengths, so the answer's timing tells nothing about how
// much of a guess was right.
bool token_matches(std::string_view given, std::string_view expected);

// The token of an "Authorization: Bearer <token>" header value (scheme in any letter case); none for
// any other form.
std::optional<std::string_view> bearer_token(std::string_view header_value);

}  // namespace talvora_offline_lib::devserver
