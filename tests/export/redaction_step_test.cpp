// Hiding what confirmed redactions hide in texts that hold no ranges of a segment: chat answers
// (anywhere in the text) and names and titles (whole words, file-name joiners read as spaces).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/redaction_step.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;

TEST(HideTexts, AnywhereOrAsWholeWords) {
  const std::vector<ex::HiddenText> hidden = {{"Anna Berg", "[P]"}, {"Berg", "[Q]"}, {"anna@example.com", "[E]"}, {"1", "[N]"}};
  const struct {
    const char* text;
    bool whole_words;
    const char* expected;
  } cases[] = {
      {"Mail ANNA@EXAMPLE.COM now", false, "Mail [E] now"},          // ASCII letters in either case
      {"Annabelle Bergson", false, "Annabelle [Q]son"},              // anywhere: a run inside a word too
      {"Anna Berg, Anna berg", false, "[P], [P]"},                   // overlapping finds become one
      {"Call with Anna Berg", true, "Call with [P]"},
      {"anna_berg.final-1.wav", true, "[P].final-[N].wav"},          // file-name joiners are spaces
      {"SPEAKER_01 and Bergson", true, "SPEAKER_01 and Bergson"},    // never inside a word or number
      {"Zo\u00ebBerg", true, "Zo\u00ebBerg"},                        // a letter outside ASCII joins too
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::hide_texts(c.text, hidden, c.whole_words), c.expected) << c.text;
}

}  // namespace
