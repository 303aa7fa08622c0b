#include "pipeline/speaker_names.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace talvora_offline_lib::pipeline {

std::string default_speaker_display_name(std::string_view speaker_key) {
  if (speaker_key == "SPEAKER_ME") return "You";
  if (speaker_key == "SPEAKER_??") return "Speaker 1";
  constexpr std::string_view kPrefix = "SPEAKER_";
  if (speaker_key.starts_with(kPrefix)) {
    std::string_view digits = speaker_key.substr(kPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    // Digits only ("+-1" and "-1" are refused by the unsigned parse); a number past 32 bits is no index.
    if (!digits.empty() && ec == std::errc() && ptr == end)
      return fmt::format("Speaker {}", static_cast<std::uint64_t>(n) + 1);
  }
  return std::string(speaker_key);
}

}  // namespace talvora_offline_lib::pipeline
