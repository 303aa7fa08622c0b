#pragma once
// The occurrence sweep: where a job's entities are mentioned in one segment text, recomputed from
// the entities, the text and the segment's occurrence decisions. Pure computation, never fails.
// The front end repeats it for its highlights, so every threshold and tie-break here is fixed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pii/types.hpp"

namespace talvora_offline_lib::pii {

struct SweepEntry {
  std::string entity_id;
  std::vector<std::string> tokens;  // token norms of the variant text, at least one
  bool sweep_safe = false;
  bool capitalized = false;  // the variant text begins with an Uppercase character
  // What the variant text holds before its first word ("+" of "+31 6 ..."), and its UTF-16 length:
  // part of a mention wherever the text has it right before the first word.
  std::string lead;
  std::uint64_t lead_units = 0;
};

// Lets `by_first` be looked up with a string_view (no temporary string per lookup).
struct SweepKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SweepIndex {
  std::vector<SweepEntry> entries;
  // first token norm -> entries
  std::unordered_map<std::string, std::vector<std::size_t>, SweepKeyHash, std::equal_to<>> by_first;
};

// Every variant of every entity not `excluded`, in the given order (the registry's load order,
// which decides ties between entities).
SweepIndex build_sweep_index(std::span<const PiiEntity> entities);

// The mentions in text order, never overlapping. An exclude decision drops its mention (its
// ordinal still counts); an include decision makes it exact (accepted when it was not).
std::vector<PiiOccurrence> sweep_segment(const SweepIndex& index, std::string_view text,
                                         std::span<const OccurrenceOverride> overrides);

// The norm without a possessive ending ('s ’s ʼs ' ’, tried in that order, at least one character
// left) and the number of characters removed.
std::pair<std::string, std::size_t> strip_possessive(std::string_view norm);

// UTF-16 length of the shortest prefix of `token` whose characters' norms add up to `n` characters.
std::uint64_t prefix_utf16_len(std::string_view token, std::size_t n);

}  // namespace talvora_offline_lib::pii
