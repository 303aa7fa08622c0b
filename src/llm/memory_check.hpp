#pragma once
// Whether a model fits the free memory before it is loaded: a language model that does not fit at its
// full context is loaded with a shorter one, and a load that would exhaust memory is refused.
//
//   switch (auto fit = check_model_memory(row, 16384, available_mib); fit.kind) { ... }
#include <cstdint>
#include <string>

#include "models/catalog.hpp"

namespace talvora_offline_lib::llm {

struct MemoryFit {
  enum class Kind { Fits, ReducedContext, Insufficient };
  Kind kind = Kind::Fits;
  std::uint32_t n_ctx = 0;           // ReducedContext: the context length to load with
  std::uint64_t need_mib = 0;        // Insufficient
  std::uint64_t available_mib = 0;  // Insufficient: the caller's figure

  static MemoryFit fits() { return {}; }
  static MemoryFit reduced_context(std::uint32_t n) { return {Kind::ReducedContext, n, 0, 0}; }
  static MemoryFit insufficient(std::uint64_t need, std::uint64_t available) {
    return {Kind::Insufficient, 0, need, available};
  }
  bool operator==(const MemoryFit&) const = default;
};

inline constexpr std::uint64_t kMemorySafetyMarginMib = 2048;
inline constexpr std::uint64_t kKvCacheMibPer1024Tokens = 150;
inline constexpr std::uint64_t kSmallestKvCacheMib = 600;
inline constexpr std::uint32_t kSmallestReducedContext = 4096;

// Pure. `entry.size_bytes` is the model's own size; the catalog companions of `entry.id`
// (parakeet-ultra's three parts, the Nemotron diarizer's weights) are added to it.
// `requested_ctx` counts for kind "llm" only; `available_mib` 0 means "not measured" and fits.
MemoryFit check_model_memory(const models::ModelEntry& entry, std::uint32_t requested_ctx,
                             std::uint64_t available_mib);

// The row a local GGUF file is checked against: the default language model's row with the size of
// the file itself, so a user's own (smaller or larger) model is judged by what it really needs.
models::ModelEntry local_model_memory_row(std::uint64_t file_size_bytes);

}  // namespace talvora_offline_lib::llm
