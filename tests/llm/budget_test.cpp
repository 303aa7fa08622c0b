// Character budgets, chunk packing, byte clipping, the capped prompt blocks and thinking budgets.
#include "llm/budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
using talvora_test::EnvGuard;

TEST(CharBudget, ContextMinusReservesTimesCharsPerToken) {
  struct Case {
    std::optional<std::string> factor;
    std::uint64_t context, reserve, expected;
  };
  const Case cases[] = {
      {std::nullopt, 16384, 3690, 35010},
      {std::nullopt, 16384, 1536, 41472},
      {"4", 16384, 3690, 46680},
      {"2.5", 16384, 3690, 29175},
      {"3e0", 16384, 3690, 35010},
      {"+4", 16384, 3690, 46680},
      // Rejected factors fall back to 3.0.
      {"0.5", 16384, 3690, 35010},
      {"abc", 16384, 3690, 35010},
      {" 4", 16384, 3690, 35010},
      {"4 ", 16384, 3690, 35010},
      {"nan", 16384, 3690, 35010},
      {"", 16384, 3690, 35010},
      // Nothing left after the reserves.
      {std::nullopt, 2000, 1536, 0},
      {std::nullopt, 0, 0, 0},
      {std::nullopt, 0, 3690, 0},
      {std::nullopt, 3000, 5000, 0},
      {std::nullopt, 3690 + 1025, 3690, 3},
  };
  for (const auto& c : cases) {
    EnvGuard env("TALVORA_LLM_CHARS_PER_TOKEN", c.factor);
    EXPECT_EQ(llm::llm_char_budget(c.context, c.reserve), c.expected)
        << "factor " << c.factor.value_or("<unset>") << ", context " << c.context << ", reserve " << c.reserve;
  }
}

TEST(PackLines, ChunksNeverExceedTheLimitAndKeepOrder) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    Lines lines;
    std::size_t max;
    Lines expected;
  };
  const Case cases[] = {
      {"three short lines", {"aaaa", "bbbb", "cccc"}, 10, {"aaaa\nbbbb", "cccc"}},
      {"exact fit", {"aaaa", "bbbbb"}, 10, {"aaaa\nbbbbb"}},
      {"long line cut, rest starts the next chunk",
       {"0123456789abcdefghijKLMNO", "x"},
       10,
       {"0123456789", "abcdefghij", "KLMNO\nx"}},
      {"current chunk emitted before a long line", {"ab", "0123456789abc"}, 10, {"ab", "0123456789", "abc"}},
      {"long line of an exact multiple leaves nothing", {"0123456789abcdefghij", "x"}, 10, {"0123456789", "abcdefghij", "x"}},
      {"character straddling the cut moves whole", {"aaaaaaaaa\xC3\xA9"}, 10, {"aaaaaaaaa", "\xC3\xA9"}},
      {"character longer than the limit is its own piece", {"\xC3\xA9\xC3\xA9"}, 1, {"\xC3\xA9", "\xC3\xA9"}},
      {"empty lines leave an empty chunk empty", {"", "a", ""}, 10, {"a\n"}},
      {"limit 0", {"a", "b"}, 0, {}},
      {"no lines", {}, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::pack_lines_to_chunks(c.lines, c.max), c.expected) << c.name;
}

TEST(ClipToBytes, CutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 0, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::clip_to_bytes(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(FormatTranscriptLines, CapsAtFortyThousandBytesWithANotice) {
  // "{id} S: {text}\n" with a one-digit id is 6 bytes plus the text: four lines of 10000 bytes.
  auto lines_with_last = [](std::size_t last_text) {
    std::vector<llm::TranscriptLine> lines;
    for (int i = 1; i <= 4; ++i)
      lines.push_back({"S", "  " + std::string(i == 4 ? last_text : 9994, 'x') + " \n", i});
    return lines;
  };
  const auto exact = llm::format_transcript_lines(lines_with_last(9994));
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.text.size(), 40000u);
  EXPECT_TRUE(exact.text.starts_with("1 S: xxx")) << "text is trimmed";
  EXPECT_TRUE(exact.text.ends_with("xx\n"));

  const auto over = llm::format_transcript_lines(lines_with_last(9995));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.text, exact.text.substr(0, 30000) + "[...transcript truncated for length...]\n");

  const std::vector<llm::TranscriptLine> named{{"Anna Bell", "hi", 42}, {"SPEAKER_01", "", 43}};
  EXPECT_EQ(llm::format_transcript_lines(named), (llm::CappedText{"42 Anna Bell: hi\n43 SPEAKER_01: \n", false}));
}

TEST(TruncateMeetingNotes, CapsAtEightThousandBytesWithANotice) {
  ASSERT_EQ(llm::kNotesTruncatedNotice.size(), 35u);
  const std::string fits(8000, 'n');
  EXPECT_EQ(llm::truncate_meeting_notes(fits), (llm::CappedText{fits, false}));

  const auto over = llm::truncate_meeting_notes(std::string(8001, 'n'));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.text, fits + "\n[...notes truncated for length...]");

  // A two-byte character across the cut is left out whole.
  const auto straddle = llm::truncate_meeting_notes(std::string(7999, 'n') + "\xC3\xA9");
  EXPECT_EQ(straddle.text, std::string(7999, 'n') + std::string(llm::kNotesTruncatedNotice));
}

TEST(ThinkBudget, TaskVariableThenGeneralVariable) {
  using TB = llm::ThinkBudget;
  struct Case {
    std::optional<std::string> task_value, general_value;
    const char* task;
    TB expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "chat", TB::off()},
      {std::nullopt, "256", "translate", TB::natural(256)},
      {"abc", "256", "chat", TB::off()},  // a set task variable wins even when unreadable
      {"0", "256", "chat", TB::suppressed()},
      {"+0", std::nullopt, "chat", TB::suppressed()},
      {" 256 ", std::nullopt, "chat", TB::natural(256)},
      {"+", std::nullopt, "chat", TB::off()},
      {"-1", std::nullopt, "chat", TB::off()},
      {"", "256", "chat", TB::off()},
      {"18446744073709551615", std::nullopt, "chat", TB::natural(18446744073709551615ull)},
      {"18446744073709551616", std::nullopt, "chat", TB::off()},
      {"12a", std::nullopt, "chat", TB::off()},
  };
  for (const auto& c : cases) {
    EnvGuard env("TALVORA_THINK_BUDGET_CHAT", c.task_value);
    env.assign("TALVORA_THINK_BUDGET_TRANSLATE", std::nullopt);
    env.assign("TALVORA_THINK_BUDGET", c.general_value);
    EXPECT_EQ(llm::resolve_think_budget(c.task), c.expected)
        << c.task << " task=" << c.task_value.value_or("<unset>") << " general=" << c.general_value.value_or("<unset>");
  }
}

TEST(ThinkBudget, TaskNameIsUpperCasedAndInvalidUtf8IsUnset) {
  EnvGuard env("TALVORA_THINK_BUDGET_ENHANCED_NOTES", "64");
  env.set("TALVORA_THINK_BUDGET", "7");
  EXPECT_EQ(llm::resolve_think_budget("enhanced_notes"), llm::ThinkBudget::natural(64));
  env.set("TALVORA_THINK_BUDGET_ENHANCED_NOTES", "\xFF");
  EXPECT_EQ(llm::resolve_think_budget("enhanced_notes"), llm::ThinkBudget::natural(7));

  EXPECT_EQ(llm::think_budget_text(llm::ThinkBudget::off()), "Off");
  EXPECT_EQ(llm::think_budget_text(llm::ThinkBudget::suppressed()), "Suppressed");
  EXPECT_EQ(llm::think_budget_text(llm::ThinkBudget::natural(256)), "Natural(256)");
}

}  // namespace
