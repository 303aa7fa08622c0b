// The relevance judge: reading its replies, filtering hits, and what it logs.
#include <gtest/gtest.h>

#include "llm/log_capture.hpp"
#include "search/library_search.hpp"
#include "search/scripted_provider.hpp"

namespace {

namespace search = talvora_offline_lib::search;
namespace llm = talvora_offline_lib::llm;
using talvora_test::ScriptedProvider;

// The ids run 1 to 5 in list order, so a number in a judge reply, which counts positions from 1,
// equals the id of the hit it names. Hit 2 gets no speaker, which the prompt test expects to see
// as "?".
std::vector<search::SearchHit> five_hits() {
  std::vector<search::SearchHit> hits;
  for (int i = 1; i <= 5; ++i) {
    search::SearchHit h;
    h.segment_id = i;
    // The padding and the newline are deliberate: the prompt test expects each passage trimmed
    // onto one line.
    h.text = "  secret transcript words number " + std::to_string(i) + "\n";
    if (i != 2) h.speaker_display_name = "Speaker " + std::to_string(i);
    h.semantic_similarity = 0.5;
    hits.push_back(h);
  }
  return hits;
}

std::vector<std::int64_t> ids(const std::vector<search::SearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.segment_id);
  return out;
}

// Each reply is read against five candidates, so in "1, 1, 9, 0" the repeat, the 9 and the 0 drop
// out and 1 remains. "3-5" yields its two ends, not a range. The word none beats any numbers
// beside it, but not as part of a longer word, and a number too long for 64 bits is skipped
// without losing the 2 after it.
TEST(JudgeReply, Table) {
  struct Case {
    std::string reply;
    std::vector<std::size_t> kept;
    bool none;
  };
  const Case cases[] = {
      {"3, 1", {3, 1}, false},
      {"1, 1, 9, 0", {1}, false},
      {"3-5", {3, 5}, false},
      {"None.", {}, true},
      {"2, 4 \u2014 none of the others fit", {}, true},
      {"NONEXISTENT", {}, false},
      {"I think they are all good", {}, false},
      {"1234567890123456789012345, 2", {2}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    const auto v = search::parse_judge_reply(c.reply, 5);
    EXPECT_EQ(v.kept, c.kept) << c.reply;
    EXPECT_EQ(v.none, c.none) << c.reply;
  }
}

TEST(Judge, FiltersInTheOrderNamedAndFallsBack) {
  struct Case {
    std::string name;
    std::string id;
    bool offline;
    llm::LlmResult<std::string> reply;
    std::vector<std::int64_t> want;
    // Zero for the remote provider: the hits must come back unfiltered without any transcript text
    // being sent.
    std::size_t requests;
  };
  const Case cases[] = {
      {"kept in reply order", "local_llama", true, std::string("3, 1"), {3, 1}, 1},
      {"none", "local_llama", true, std::string("NONE"), {}, 1},
      {"unparseable", "local_llama", true, std::string("all of them"), {1, 2, 3, 4, 5}, 1},
      {"remote provider", "anthropic", false, std::string("1"), {1, 2, 3, 4, 5}, 0},
      {"disabled provider", "disabled", true, std::unexpected(llm::LlmError::disabled()), {1, 2, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    // A new provider for each case, so the request count starts from zero.
    ScriptedProvider p(c.id, c.offline, c.reply);
    EXPECT_EQ(ids(search::judge_relevance(p, "pets", five_hits())), c.want) << c.name;
    ASSERT_EQ(p.requests.size(), c.requests) << c.name;
    // With no request there is no requests[0] to read, and last_options was never set.
    if (c.requests == 0) continue;
    EXPECT_EQ(p.last_options.seed, 7U);
    EXPECT_EQ(p.last_options.max_tokens, 100U);
    EXPECT_FLOAT_EQ(p.last_options.temperature, 0.1F);
    ASSERT_EQ(p.requests[0].size(), 2U);
    EXPECT_EQ(p.requests[0][0].content, search::kJudgeSystemPrompt);
  }
}

TEST(Judge, UserPromptListsEveryCandidate) {
  const std::string prompt = search::judge_user_prompt("pets", five_hits());
  EXPECT_TRUE(prompt.starts_with("User query: \"pets\"\n\nCandidate passages:\n1. (Speaker 1) secret transcript words "
                                 "number 1\n2. (?) secret transcript words number 2\n"));
  EXPECT_NE(prompt.find("number 5\n\nReturn the numbers of passages"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Do not explain."));
}

// The log says how much was asked and answered, never what.
TEST(Judge, LogsNoTranscriptTextQueryOrReply) {
  const auto lines = talvora_test::log_lines_of([] {
    ScriptedProvider p("local_llama", true, std::string("2, 4 and the secret reply"));
    (void)search::judge_relevance(p, "private query words", five_hits());
  });
  // These two checks show that the log was captured and the filter ran; on an empty log the search
  // for secrets below would pass without proving anything. A verdict is expected for each of the
  // five candidates, dropped ones included.
  ASSERT_FALSE(talvora_test::lines_with(lines, "LLM judge filter applied").empty());
  ASSERT_EQ(talvora_test::lines_with(lines, "LLM judge: verdict").size(), 5U);
  // One fragment each from the hit texts, the query and the reply.
  for (const char* secret : {"secret transcript", "private query", "secret reply"}) {
    EXPECT_TRUE(talvora_test::lines_with(lines, secret).empty()) << secret;
  }
}

}  // namespace
