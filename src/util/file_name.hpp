#pragma once
// Turning a title people typed into a file-name stem that every common file system accepts.
#include <string>
#include <string_view>

namespace talvora_offline_lib::util {

// The title trimmed of Unicode white space; NUL, '"', '*', '/', ':', '<', '>', '?', '\\', '|' and the
// control characters U+0000..U+001F and U+007F..U+009F each become '_'; trailing dots and spaces
// are dropped (some systems refuse or silently drop them). "transcript" when nothing is left.
// No length limit. Never fails.
std::string sanitize_file_name(std::string_view title);

// `name` with the characters that join a file name's words ('.', '_', '-') turned into spaces, one
// byte for one, so that "Anna_Berg.final.wav" reads as words and an offset into the result is an
// offset into `name`.
std::string file_name_words(std::string_view name);

}  // namespace talvora_offline_lib::util
