#pragma once
// A stretch of the recording that diarization gives to one speaker.
#include <cstdint>

namespace talvora_offline_lib::pipeline {

struct SpeakerTurn {
  double start = 0.0;  // seconds
  double end = 0.0;
  std::int32_t speaker = 0;  // 0, 1, … in the order the diarizer numbered them
  bool operator==(const SpeakerTurn&) const = default;
};

}  // namespace talvora_offline_lib::pipeline
