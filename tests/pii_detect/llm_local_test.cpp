// The vocabulary pass once end to end on the local provider with the generated random-weight GGUF
// model: the grammar is accepted by llama.cpp's constrained sampling, and whatever the noise says,
// every mention that comes back stands in the transcript.
#include <gtest/gtest.h>

#include "jobs/resources.hpp"
#include "llm/providers/local_llama.hpp"
#include "pii/normalize.hpp"
#include "pii_detect/llm_detect.hpp"
#include "settings/pii_profile.hpp"
#include "support/test_models.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
namespace llm = talvora_offline_lib::llm;

TEST(VocabularyPassLocal, GrammarConstrainedRepliesOnTheLocalModel) {
  llm::LocalLlamaOptions o;
  o.model_path = talvora_test::tiny_llama_chat_model();
  o.probe = [] {
    tl::jobs::SystemResources r;
    r.n_cpus = 2;
    return r;
  };
  auto provider = std::make_shared<llm::LocalLlamaProvider>(std::move(o));
  const std::vector<pp::DetectionLine> lines = {{"Anna Berg met Jan at the bakery.", 0},
                                                {"Jan said the weather was fine.", 1}};
  pp::VocabularyPassInput in;
  in.lines = lines;
  in.profile = tl::settings::default_pii_profile();
  in.provider = provider;
  auto r = pp::run_llm_vocabulary_pass(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->chunks, 1u);
  EXPECT_GT(r->reply_chars, 0u);
  EXPECT_FALSE(r->skipped_reason);
  for (const auto& m : r->mentions) {
    ASSERT_LE(m.line, 1u);
    const std::string line_norm = tl::pii::normalize_surface(lines[m.line].text);
    EXPECT_NE(line_norm.find(tl::pii::normalize_surface(m.surface)), std::string::npos) << m.surface;
  }
}

}  // namespace
