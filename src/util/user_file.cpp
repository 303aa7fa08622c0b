#include "util/user_file.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace talvora_offline_lib::util {

Status check_name_part(std::string_view what, std::string_view part) {
  const bool climbs = part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                      part.find("..") != std::string_view::npos;
  if (climbs) return err(fmt::format("{} may not hold a path separator or \"..\": {}", what, text::echo_prefix(part)));
  return {};
}

}  // namespace talvora_offline_lib::util
