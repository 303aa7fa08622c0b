// Thread titles: the request, the cleaning of the reply, and the refusal of an empty one.
#include <gtest/gtest.h>

#include "chat/chat_provider.hpp"
#include "chat/title.hpp"

namespace {

namespace chat = talvora_offline_lib::chat;
using talvora_test::ChatProvider;
using talvora_test::llm::LlmError;
using talvora_test::llm::LlmRole;

// Each case scripts the provider's title reply, runs the generator on a padded question and checks
// both ends: the cleaned title or the error that comes back, and the request the provider
// recorded.
TEST(ChatTitle, CleansTheReply) {
  const struct {
    std::string reply;
    std::optional<std::string> title;  // none: refused as empty
  } cases[] = {
      {" \"Budget for next year\"", "Budget for next year"},
      {"\"\"\"", std::nullopt},
      {"  \"\" \n", std::nullopt},
      {"A much longer title than six words ends here.", "A much longer title than six words ends here."},
      {"'Single' and \u201ctypographic\u201d stay", "'Single' and \u201ctypographic\u201d stay"},
      {"\" spaced \"", "spaced"},
  };
  // Spaces inside the quotes go too, so a quoted " spaced " becomes "spaced", and a reply of only
  // quotes is refused. Single and typographic quotes stay, and a nine-word reply is not shortened.
  for (const auto& c : cases) {
    ChatProvider p({});
    p.title_reply = c.reply;
    auto title = chat::chat_title_generator(p, "  What is the budget?\n");
    if (c.title) {
      EXPECT_EQ(title.value_or("<error>"), *c.title) << c.reply;
    } else {
      ASSERT_FALSE(title) << c.reply;
      EXPECT_EQ(title.error(), LlmError::invalid_response("LLM returned empty title"));
    }
    // The provider is new for each case, so entry 0 is this case's request.
    const auto sent = p.completions().at(0);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].role, LlmRole::System);
    EXPECT_EQ(sent[1].content, "What is the budget?");
    EXPECT_EQ(p.completion_options().max_tokens, 24U);
    EXPECT_FLOAT_EQ(p.completion_options().temperature, 0.4F);
  }
  EXPECT_EQ(chat::kChatTitlePrompt.size(), 304U);
}

}  // namespace
