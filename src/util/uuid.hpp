#pragma once
// Random identifiers.
#include <string>
#include <string_view>

namespace talvora_offline_lib::util {

// A version 4 UUID from the system's cryptographic random source, lowercase and hyphenated
// ("0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e").
std::string new_uuid_v4();

// True for the hyphenated 8-4-4-4-12 form with hex digits of either case; no braces, no prefix.
bool is_uuid(std::string_view text);

}  // namespace talvora_offline_lib::util
