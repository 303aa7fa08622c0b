// Cutting reasoning blocks out of a finished answer.
#include <gtest/gtest.h>

#include "llm/reasoning.hpp"

namespace {

using namespace talvora_offline_lib::llm;

TEST(Reasoning, SplitTable) {
  struct Case {
    const char* out;
    ThinkBudget budget;
    const char* answer;
    bool found;
    bool truncated;
    std::size_t len;
  };
  const Case cases[] = {
      // No tags: returned byte for byte, white space kept.
      {"  plain answer \n", ThinkBudget::off(), "  plain answer \n", false, false, 0},
      // A closed block in the middle: cut out with its tags, inner white space kept, ends trimmed.
      {" a <think>x</think> b ", ThinkBudget::off(), "a  b", true, false, 16},
      // Open block without close: the text before it, trimmed; truncated.
      {"before <think>still thinking", ThinkBudget::off(), "before", true, true, 21},
      // The prompt opened the block: a close ends it.
      {"reasoning</think>\n\nanswer", ThinkBudget::natural(8), "answer", true, false, 9},
      // ... and without a close nothing is left.
      {"reasoning only", ThinkBudget::natural(8), "", true, true, 14},
      // Without a budget a lone close tag is just text.
      {"a</think>b", ThinkBudget::suppressed(), "a</think>b", false, false, 0},
  };
  for (const Case& c : cases) {
    const ReasoningSplit r = split_reasoning(c.out, c.budget);
    EXPECT_EQ(r.answer, c.answer) << c.out;
    EXPECT_EQ(r.found, c.found) << c.out;
    EXPECT_EQ(r.truncated, c.truncated) << c.out;
    EXPECT_EQ(r.reasoning_len, c.len) << c.out;
  }
}

}  // namespace
