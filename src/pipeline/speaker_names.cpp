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
    const std::string_view digits = speaker_key.substr(kPrefix.size());
    std::uint64_t n = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    // Digits only, and small enough that n + 1 does not wrap.
    if (!digits.empty() && ec == std::errc() && ptr == end && n < UINT64_MAX) return fmt::format("Speaker {}", n + 1);
  }
  return std::string(speaker_key);
}

}  // namespace talvora_offline_lib::pipeline
