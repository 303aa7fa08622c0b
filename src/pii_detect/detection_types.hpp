#pragma once
// The records the personal-data detection passes share: the lines of a job as they read them, and
// the mentions of possible identities that the NER pass and the language-model vocabulary pass
// hand to the detection run.
#include <cstdint>
#include <string>

#include "pii/types.hpp"

namespace talvora_offline_lib::pii_detect {

// One segment as the detection passes read it, in segment order. A negative stored position
// reads as 0.
struct DetectionLine {
  std::string text;
  std::uint64_t position = 0;
};

// One mention of a possible identity.
struct PiiMention {
  std::string surface;    // as written in the line
  std::string canonical;  // the fullest name known; equals `surface` when none is
  std::uint64_t line = 0; // the `position` of the segment
  bool speaks = false;    // the person takes part in the conversation
  talvora_offline_lib::pii::PiiCategory category = talvora_offline_lib::pii::PiiCategory::other;
};

}  // namespace talvora_offline_lib::pii_detect
