// The model part of detection with a scripted provider: the messages, options and token caps per
// batch, the reply's array cut out of prose, rows mapped to spans (exactly, then ignoring case with
// offsets kept in the passage's own bytes), failures that cost only their batch's model spans, and
// passages that never reach a provider that is remote or turned off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat_templates.hpp"
#include "llm/log_capture.hpp"
#include "redact_export/detect.hpp"
#include "redact_export/llm_detect.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace llm = talvora_offline_lib::llm;
namespace re = talvora_offline_lib::redact_export;

// Answers each request with the next scripted reply and records what it was asked.
class ScriptedProvider final : public llm::LlmProvider {
 public:
  ScriptedProvider(std::vector<llm::LlmResult<std::string>> replies, llm::ProviderCapabilities caps = {16384, true, true})
      : replies_(std::move(replies)), caps_(caps) {}
  struct Call {
    std::vector<llm::LlmMessage> messages;
    llm::GenerationOptions options;
  };
  std::vector<Call> calls;

  std::string_view id() const override { return caps_.offline ? "local_llama" : "openai_compatible"; }
  llm::ProviderCapabilities capabilities() const override { return caps_; }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage> messages, llm::GenerationOptions options,
                                       const tl::util::runtime::CancellationToken&) override {
    calls.push_back({std::move(messages), std::move(options)});
    if (calls.size() > replies_.size()) return std::unexpected(llm::LlmError::backend("no scripted reply"));
    return replies_[calls.size() - 1];
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage>, llm::GenerationOptions, llm::TokenSender,
                              const tl::util::runtime::CancellationToken&) override {
    ADD_FAILURE() << "the detector never streams";
    return {};
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override { return llm::ProviderTestReport{}; }

 private:
  std::vector<llm::LlmResult<std::string>> replies_;
  llm::ProviderCapabilities caps_;
};

TEST(LlmDetect, BatchesMessagesAndOptions) {
  ScriptedProvider model({std::string("[]"),
                          std::string("Sure: [{\"i\": 1, \"spans\": [{\"text\": \"Eve\", \"type\": \" Person \"}]}] done")});
  const std::vector<std::string> passages = {"a", "b", "c", "d", " it`s Eve "};
  const auto spans = re::detect_pii_spans(passages, &model);
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].options.max_tokens, 800u);
  const llm::GenerationOptions& o = model.calls[1].options;
  EXPECT_EQ(o.max_tokens, 200u);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_FLOAT_EQ(o.temperature, 0.6F);
  EXPECT_EQ(o.think_budget, llm::ThinkBudget::off());
  ASSERT_TRUE(o.grammar);
  EXPECT_NE(o.grammar->find("[1-1]"), std::string::npos);
  EXPECT_NE(model.calls[0].options.grammar->find("[1-4]"), std::string::npos);

  const auto& m = model.calls[1].messages;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].content.size(), 471u);
  EXPECT_EQ(m[1].content, "Find PII in each of these passages:\n\n[1] `it's Eve`\n\n");
  // The local model sees the ChatML prompt with an open assistant turn and no reasoning block.
  EXPECT_EQ(llm::render_chat_template(tl::settings::ChatTemplate::qwen3, m, o.think_budget),
            "<|im_start|>system\n" + m[0].content + "<|im_end|>\n<|im_start|>user\n" + m[1].content +
                "<|im_end|>\n<|im_start|>assistant\n");

  ASSERT_EQ(spans[4].size(), 1u);
  EXPECT_EQ(spans[4][0], (re::PiiSpan{"person", 6, 9, 0.85f}));
  EXPECT_TRUE(re::detect_pii_spans({}, &model).empty());
  EXPECT_EQ(model.calls.size(), 2u);
}

TEST(LlmDetect, RowsKindsAndFailures) {
  ScriptedProvider model({std::unexpected(llm::LlmError::backend("decode gen: boom")),
                          std::string("[{\"i\":1,\"spans\":[{\"text\":\"acme\",\"type\":\"ORGANIZATION\"},{\"text\":\"Paris\","
                                      "\"type\":\"location\"},{\"text\":\"Zed\",\"type\":\"person\"},{\"text\":\"  \",\"type\":\"person\"}]},"
                                      "{\"i\":0,\"spans\":[{\"text\":\"Paris\",\"type\":\"person\"}]},"
                                      "{\"i\":2,\"spans\":[{\"text\":\"jo@ex.com\",\"type\":\"person\"}]}]"),
                          std::string("[{\"i\": \"1\", \"spans\": []}]")});
  std::vector<std::string> passages = {"x", "x", "x", "x", "ACME in Paris", "mail jo@ex.com", "x", "x", "Bob"};
  const auto spans = re::detect_pii_spans(passages, &model);
  ASSERT_EQ(model.calls.size(), 3u);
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
  ScriptedProvider model({std::string("[{\"i\":1,\"spans\":[{\"text\":\"anna\",\"type\":\"person\"}]}]")});
  const auto spans = re::detect_pii_spans({passage}, &model);
  ASSERT_EQ(spans[0].size(), 1u);
  EXPECT_EQ(spans[0][0].start, 7u);
  EXPECT_EQ(spans[0][0].end, 11u);
}

// Transcripts hold personal data: a provider that works over the network, or one turned off in
// settings, is never asked, and the patterns alone decide.
TEST(LlmDetect, RemoteOrDisabledProviderIsNeverAsked) {
  const std::string reply = "[{\"i\":1,\"spans\":[{\"text\":\"Eve\",\"type\":\"person\"}]}]";
  for (const llm::ProviderCapabilities caps : {llm::ProviderCapabilities{0, true, false},
                                               llm::ProviderCapabilities{0, false, true}}) {
    ScriptedProvider model({reply}, caps);
    const auto spans = re::detect_pii_spans({"Eve at jo@ex.com"}, &model);
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(spans, (std::vector<std::vector<re::PiiSpan>>{{{"email", 7, 16, 1.0f}}}));
    EXPECT_FALSE(re::llm_detect_batch({"Eve"}, model));
    EXPECT_TRUE(model.calls.empty());
  }
}

// A reply the reader refuses is logged by its size and the reader's complaint, never with what the
// model wrote: the reply quotes the passages.
TEST(LlmDetect, ParseFailureLogsNoReplyText) {
  const std::vector<std::string> replies = {
      "[{\"i\": \"Alice Smith\", \"spans\": []}]",                                     // wrong type, value quoted
      "[{\"i\": 1, \"spans\": [{\"text\": \"Alice Smith\", \"type\": person}]}]",     // not JSON
      "[{\"i\": 1, \"spans\": \"Alice Smith\"}]",                                   // wrong type, value quoted
  };
  for (const std::string& reply : replies) {
    const auto lines = talvora_test::log_lines_of([&] {
      ScriptedProvider model({reply});
      const auto spans = re::detect_pii_spans({"Alice Smith called"}, &model);
      if (!spans[0].empty()) std::abort();
    });
    const auto warned = talvora_test::lines_with(lines, "llm pii batched: JSON parse failed: ");
    ASSERT_EQ(warned.size(), 1u) << reply;
    EXPECT_NE(warned[0].find("(raw slice: " + std::to_string(reply.size()) + " bytes)"), std::string::npos) << warned[0];
    for (const auto& line : lines) EXPECT_EQ(line.find("Alice"), std::string::npos) << line;
  }
}

}  // namespace
