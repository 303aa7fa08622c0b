/*
 * Weighs a model's size, plus a context cache for language models, against free memory less a
 * safety margin. The answer is a full fit, a fit with a shorter context, or a refusal with the
 * memory needed. A local file takes the same path through a row made from the default model's
 * entry.
 */
#include "llm/memory_check.hpp"

#include <algorithm>

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kDefaultLlmId = "qwen3-4b-instruct-q4";

std::uint64_t model_bytes_with_companions(const models::ModelEntry& entry) {
  std::uint64_t bytes = entry.size_bytes;
  // The entry itself is skipped because its size is already counted, and that size may be a local
  // file's instead of the catalog's.
  for (const models::ModelEntry* part : models::model_files(entry.id)) {
    if (part->id != entry.id) bytes += part->size_bytes;
  }
  return bytes;
}

}  // namespace

MemoryFit check_model_memory(const models::ModelEntry& entry, std::uint32_t requested_ctx,
                             std::uint64_t available_mib) {
  if (available_mib == 0) return MemoryFit::fits();
  // The figures are unsigned, so a plain subtraction would wrap to a huge headroom below the
  // margin.
  const std::uint64_t headroom = available_mib > kMemorySafetyMarginMib ? available_mib - kMemorySafetyMarginMib : 0;
  const std::uint64_t model_mib = model_bytes_with_companions(entry) >> 20;

  if (entry.kind != "llm") {
    if (headroom >= model_mib) return MemoryFit::fits();
    return MemoryFit::insufficient(model_mib + kMemorySafetyMarginMib, available_mib);
  }

  // 32-bit on purpose: the estimate of the cache is defined in that arithmetic.
  const std::uint32_t cache_mib = (requested_ctx * static_cast<std::uint32_t>(kKvCacheMibPer1024Tokens)) >> 10;
  if (headroom >= model_mib + cache_mib) return MemoryFit::fits();
  if (headroom >= model_mib + kSmallestKvCacheMib) {
    // Whole blocks only: headroom 5000 and model 3000 leave 2000 MiB, so 13 blocks and 13312
    // tokens. The least that gets here, 600 MiB, gives 4 blocks, exactly the 4096 minimum.
    const std::uint64_t blocks = (headroom - model_mib) / kKvCacheMibPer1024Tokens;
    const std::uint64_t n_ctx = std::max<std::uint64_t>(kSmallestReducedContext, 1024 * blocks);
    return MemoryFit::reduced_context(static_cast<std::uint32_t>(std::min<std::uint64_t>(n_ctx, UINT32_MAX)));
  }
  // The margin is added back because the caller's figure still includes it: a 3000 MiB model needs
  // 5648.
  return MemoryFit::insufficient(model_mib + kMemorySafetyMarginMib + kSmallestKvCacheMib, available_mib);
}

models::ModelEntry local_model_memory_row(std::uint64_t file_size_bytes) {
  models::ModelEntry row;
  // Copied first, so that the three fields set below win over the catalog's values; they are set
  // even when the catalog has no such row.
  if (const models::ModelEntry* catalog_row = models::catalog_entry(kDefaultLlmId)) row = *catalog_row;
  row.id = kDefaultLlmId;
  row.kind = "llm";
  row.size_bytes = file_size_bytes;
  return row;
}

}  // namespace talvora_offline_lib::llm
