// The free-memory check before a model load.
#include <gtest/gtest.h>

#include "llm/memory_check.hpp"
#include "models/catalog.hpp"

namespace {

using namespace talvora_offline_lib::llm;
using talvora_offline_lib::models::catalog_entry;
using talvora_offline_lib::models::ModelEntry;

TEST(MemoryCheck, DefaultLanguageModelAtFullContext) {
  const ModelEntry* qwen = catalog_entry("qwen3-4b-instruct-q4");
  ASSERT_NE(qwen, nullptr);
  ASSERT_EQ(qwen->size_bytes >> 20, 2381u);
  struct Case {
    std::uint64_t available;
    MemoryFit expected;
  };
  const Case cases[] = {
      {0, MemoryFit::fits()},
      {6829, MemoryFit::fits()},
      {6828, MemoryFit::reduced_context(15360)},
      {5029, MemoryFit::reduced_context(4096)},
      {5028, MemoryFit::insufficient(5029, 5028)},
      {2048, MemoryFit::insufficient(5029, 2048)},
      {100, MemoryFit::insufficient(5029, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(check_model_memory(*qwen, 16384, c.available), c.expected) << c.available;
  // A context of 0 needs room for the weights only.
  EXPECT_EQ(check_model_memory(*qwen, 0, 2048 + 2381), MemoryFit::fits());
  EXPECT_EQ(check_model_memory(*qwen, 0, 2048 + 2380).kind, MemoryFit::Kind::Insufficient);
}

TEST(MemoryCheck, OtherKindsCountCompanionFiles) {
  const ModelEntry* ultra = catalog_entry("parakeet-ultra");
  ASSERT_NE(ultra, nullptr);
  std::uint64_t all_bytes = 0;
  for (const char* id :
       {"parakeet-ultra", "parakeet-ultra-encoder-data", "parakeet-ultra-decoder", "parakeet-ultra-tokenizer"})
    all_bytes += catalog_entry(id)->size_bytes;
  const std::uint64_t need = (all_bytes >> 20) + 2048;
  EXPECT_EQ(check_model_memory(*ultra, 0, need), MemoryFit::fits());
  // The main file alone would fit here; with its parts it does not.
  EXPECT_GT(need - 1, (ultra->size_bytes >> 20) + 2048);
  EXPECT_EQ(check_model_memory(*ultra, 0, need - 1), MemoryFit::insufficient(need, need - 1));
  // No headroom at all: any non-empty row is refused.
  EXPECT_EQ(check_model_memory(*catalog_entry("whisper-small"), 0, 2048).kind, MemoryFit::Kind::Insufficient);
}

TEST(MemoryCheck, LocalFileIsJudgedByItsOwnSize) {
  // 3000 MiB available: the default model's 2381 MiB would be refused, a 100 MiB file of the user's
  // loads with a reduced context, a 5 GiB one is refused with its own need.
  const std::uint64_t available = 3000;
  EXPECT_EQ(check_model_memory(local_model_memory_row(catalog_entry("qwen3-4b-instruct-q4")->size_bytes), 16384,
                               available)
                .kind,
            MemoryFit::Kind::Insufficient);
  EXPECT_EQ(check_model_memory(local_model_memory_row(100ull << 20), 16384, available),
            MemoryFit::reduced_context(5120));
  EXPECT_EQ(check_model_memory(local_model_memory_row(5ull << 30), 16384, available),
            MemoryFit::insufficient(5120 + 2648, available));
}

}  // namespace
