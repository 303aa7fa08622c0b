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

}  // namespace talvora_offline_lib::util
