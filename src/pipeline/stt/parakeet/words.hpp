#pragma once
// From Parakeet's emitted sub-word tokens to timed words, and from words to sentence-sized chunks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

inline constexpr double kSecondsPerFrame = 0.08;

struct ParakeetToken {
  std::string text;            // a piece that begins a word begins with a space
  std::uint64_t frame = 0;     // encoder frame within its piece of audio
  std::uint64_t duration = 0;  // frames the decoder advanced at this token (may be 0)
  float confidence = 0.0f;
  bool operator==(const ParakeetToken&) const = default;
};

// A group of consecutive tokens as one word; none when its text is blank.
std::optional<Word> parakeet_words(std::span<const ParakeetToken> group, double offset);

// The words of one decoded piece, whose audio starts `offset` seconds into the call's audio.
std::vector<Word> group_piece_words(std::span<const ParakeetToken> tokens, double offset);

// Sentences end at a word whose last character is ".", "?" or "!".
std::vector<TranscribedChunk> group_sentences(std::vector<Word> words);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
