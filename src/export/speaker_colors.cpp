/*
 * Stores each speaker key's list position once, then answers lookups from that map; position 6,
 * the seventh speaker, wraps to index 0 and shares the first one's colour.
 */
#include "export/speaker_colors.hpp"

namespace talvora_offline_lib::export_ {

SpeakerColors::SpeakerColors(std::span<const jobs::SpeakerRow> speakers) {
  for (std::size_t i = 0; i < speakers.size(); ++i) position_[speakers[i].speaker_key] = i;
}

std::string_view SpeakerColors::color_of(std::string_view speaker_key) const {
  const auto found = position_.find(std::string(speaker_key));
  if (found == position_.end()) return kFallbackSpeakerColor;
  return kSpeakerPalette[found->second % kSpeakerPalette.size()];
}

}  // namespace talvora_offline_lib::export_
