// The model part of detection with a scripted completion: prompts and token caps per batch, the
// reply's array cut out of prose, rows mapped to spans (exactly, then ignoring case with offsets
// kept in the passage's own bytes), and failures that cost only their batch's model spans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact_export/detect.hpp"
#include "redact_export/llm_detect.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace re = talvora_offline_lib::redact_export;

struct Script {
  std::vector<tl::Result<std::string>> replies;
  std::vector<std::pair<std::string, int>> calls;
  re::PiiCompletion completion() {
    return [this](const std::string& prompt, int cap) -> tl::Result<std::string> {
      calls.emplace_back(prompt, cap);
      if (calls.size() > replies.size()) return tl::err(std::string("no scripted reply"));
      return replies[calls.size() - 1];
    };
  }
};

TEST(LlmDetect, BatchesPromptsAndCaps) {
  Script script{{std::string("[]"), std::string("Sure: [{\"i\": 1, \"spans\": [{\"text\": \"Eve\", \"type\": \" Person \"}]}] done")}};
  const re::PiiCompletion model = script.completion();
  const std::vector<std::string> passages = {"a", "b", "c", "d", " it`s Eve "};
  const auto spans = re::detect_pii_spans(passages, &model);
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[0].second, 800);
  EXPECT_EQ(script.calls[1].second, 200);
  EXPECT_NE(script.calls[1].first.find("user\nFind PII in each of these passages:\n\n[1] `it's Eve`\n\n<|im_end|>\n"
                                       "<|im_start|>assistant\n"),
            std::string::npos)
      << script.calls[1].first;
  EXPECT_EQ(script.calls[1].first.rfind("<|im_start|>system\nYou detect personally identifiable information", 0), 0u);
  ASSERT_EQ(spans[4].size(), 1u);
  EXPECT_EQ(spans[4][0], (re::PiiSpan{"person", 6, 9, 0.85f}));
  EXPECT_TRUE(re::detect_pii_spans({}, &model).empty());
  EXPECT_EQ(script.calls.size(), 2u);
}

TEST(LlmDetect, RowsKindsAndFailures) {
  Script script{{tl::err(std::string("decode gen: boom")),
                 std::string("[{\"i\":1,\"spans\":[{\"text\":\"acme\",\"type\":\"ORGANIZATION\"},{\"text\":\"Paris\","
                             "\"type\":\"location\"},{\"text\":\"Zed\",\"type\":\"person\"},{\"text\":\"  \",\"type\":\"person\"}]},"
                             "{\"i\":0,\"spans\":[{\"text\":\"Paris\",\"type\":\"person\"}]},"
                             "{\"i\":2,\"spans\":[{\"text\":\"jo@ex.com\",\"type\":\"person\"}]}]"),
                 std::string("[{\"i\": \"1\", \"spans\": []}]")}};
  const re::PiiCompletion model = script.completion();
  std::vector<std::string> passages = {"x", "x", "x", "x", "ACME in Paris", "mail jo@ex.com", "x", "x", "Bob"};
  const auto spans = re::detect_pii_spans(passages, &model);
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(spans[4], (std::vector<re::PiiSpan>{{"organization", 0, 4, 0.85f}, {"other", 8, 13, 0.85f}}));
  // Same bounds as the e-mail pattern span: the pattern span wins.
  EXPECT_EQ(spans[5], (std::vector<re::PiiSpan>{{"email", 5, 14, 1.0f}}));
  EXPECT_TRUE(spans[8].empty());  // `i` given as text: the whole reply is rejected
}

// Lower-casing may change byte lengths: "İ" (2 bytes) lower-cases to "i̇" (3 bytes). A match found
// in the lower-cased copy is mapped back to the passage's own characters.
TEST(LlmDetect, CaseInsensitiveMatchKeepsPassageOffsets) {
  const std::string passage = "\xC4\xB0\xC4\xB0 met ANNA";  // İİ met ANNA
  auto r = re::find_ignoring_case(passage, "anna", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(passage.substr(r->start, r->end - r->start), "ANNA");
  Script script{{std::string("[{\"i\":1,\"spans\":[{\"text\":\"anna\",\"type\":\"person\"}]}]")}};
  const re::PiiCompletion model = script.completion();
  const auto spans = re::detect_pii_spans({passage}, &model);
  ASSERT_EQ(spans[0].size(), 1u);
  EXPECT_EQ(spans[0][0].start, 7u);
  EXPECT_EQ(spans[0][0].end, 11u);
}

}  // namespace
