#pragma once
// Hotword boost: vocabulary terms as token sequences in one Aho-Corasick trie. During greedy decoding
// every token that starts a term (a child of the root) or continues the current partial match gets a
// score bonus before the loop commits; a hotword token wins only when its score plus the bonus beats
// the network's best.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

struct HotwordBoost {
  std::vector<std::unordered_map<std::uint32_t, std::uint32_t>> nodes;  // node 0 is the root
  std::vector<std::uint32_t> failure;  // longest proper suffix that is also a trie path
  float root_bonus = 0.0f;
  float continuation_bonus = 0.0f;
};

// The bonuses of the resident engine's transcriptions.
inline constexpr float kRootBonus = 3.0f;
inline constexpr float kContinuationBonus = 8.0f;

// None when there is no sequence. Sequences that are empty or hold an id at or past `vocabulary_size`
// (a piece the decoder can never emit as text) are skipped.
std::optional<HotwordBoost> build_hotword_boost_from_sequences(std::span<const std::vector<std::uint32_t>> sequences,
                                                               std::uint32_t vocabulary_size, float root_bonus,
                                                               float continuation_bonus);

// The token to emit at matcher state `state`, given the decoder-joint scores and the network's choice.
// Fails when a candidate lies past the scores (a boost built for another vocabulary).
Result<std::uint32_t> boost_choose(const HotwordBoost& boost, std::uint32_t state, std::span<const float> scores,
                                   std::uint32_t chosen);

// The matcher state after emitting `token`.
std::uint32_t boost_advance(const HotwordBoost& boost, std::uint32_t state, std::uint32_t token);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
