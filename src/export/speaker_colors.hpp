#pragma once
// The speaker colours of the DOCX and PDF exports: a speaker's colour follows its position in the
// speaker list, six colours round, and a key without a speaker row gets the fallback grey.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jobs/listing.hpp"

namespace talvora_offline_lib::export_ {

// Six hexadecimal digits each, upper case, without a leading sign.
inline constexpr std::array<std::string_view, 6> kSpeakerPalette = {"0284C7", "E11D48", "059669",
                                                                    "D97706", "7C3AED", "0891B2"};
inline constexpr std::string_view kFallbackSpeakerColor = "374151";

class SpeakerColors {
 public:
  // Each key maps to its position in the list; a key listed twice keeps its last position.
  explicit SpeakerColors(std::span<const jobs::SpeakerRow> speakers);
  std::string_view color_of(std::string_view speaker_key) const;

 private:
  std::unordered_map<std::string, std::size_t> position_;
};

}  // namespace talvora_offline_lib::export_
