// The decoding hint built from a job's vocabulary: whisper's initial prompt within its budget and
// Parakeet's hotword list.
#include <gtest/gtest.h>

#include "pipeline/prompt.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::jobs::JobVocabulary;
using talvora_offline_lib::jobs::VocabScope;
using talvora_offline_lib::jobs::VocabularyRow;
namespace stt = talvora_offline_lib::pipeline::stt;

VocabularyRow term(std::string text, VocabScope scope = VocabScope::global) {
  VocabularyRow row;
  row.term = std::move(text);
  row.scope_kind = scope;
  return row;
}

std::optional<std::string> prompt_of(const JobVocabulary& v) {
  const stt::DecodeHint hint = build_decode_prompt(false, v);
  if (std::holds_alternative<std::monostate>(hint)) return std::nullopt;
  return std::get<stt::PromptHint>(hint).text;
}

std::vector<std::string> hotwords_of(const JobVocabulary& v) {
  const stt::DecodeHint hint = build_decode_prompt(true, v);
  if (std::holds_alternative<std::monostate>(hint)) return {};
  return std::get<stt::HotwordHint>(hint).terms;
}

TEST(WhisperPrompt, BuildsFromHotwordsSampleAndVocabulary) {
  EXPECT_EQ(prompt_of({}), std::nullopt);
  EXPECT_EQ(prompt_of({.verbatim = true}), std::string(kDisfluentSample));

  // Hotwords that fit are kept as typed; a vocabulary term already among them is skipped.
  JobVocabulary typed{.terms = {term("ana lima"), term("Zephyr")}, .hotwords = "  Ana Lima; Bo Chen,  Cy Dorn "};
  EXPECT_EQ(prompt_of(typed), "Ana Lima; Bo Chen,  Cy Dorn, Zephyr.");

  // Verbatim with one hotword: hotword, the sample, then new terms; the sample's own pieces are known.
  JobVocabulary verbatim{.terms = {term("basically"), term("YOU KNOW"), term("Morvane")}, .hotwords = "Talvora",
                         .verbatim = true};
  EXPECT_EQ(prompt_of(verbatim), "Talvora. " + std::string(kDisfluentSample) + ", Morvane.");

  // Job terms come before folder terms, and those before global ones.
  JobVocabulary scoped{.terms = {term("Global"), term("Folder", VocabScope::folder), term("Job", VocabScope::job)}};
  EXPECT_EQ(prompt_of(scoped), "Job, Folder, Global.");

  // Two languages give the multilingual sentence; one does not.
  JobVocabulary two{.multilingual_languages = std::vector<std::string>{" Dutch ", "French", " "}};
  EXPECT_EQ(prompt_of(two), "Multilingual recording in Dutch, French.");
  JobVocabulary one{.multilingual_languages = std::vector<std::string>{"Dutch", ""}};
  EXPECT_EQ(prompt_of(one), std::nullopt);
  two.hotwords = "Ana";
  EXPECT_EQ(prompt_of(two), "Multilingual recording in Dutch, French. Ana.");

  // A prompt that already ends a sentence gets no extra full stop.
  EXPECT_EQ(prompt_of({.hotwords = "Really?"}), "Really?");
}

TEST(WhisperPrompt, StaysWithinTheBudget) {
  // Hotwords longer than the budget: only the leading pieces that fit.
  std::string long_hotwords;
  for (int i = 0; i < 200; ++i) long_hotwords += "Name" + std::to_string(i) + ";";
  const auto p = prompt_of({.hotwords = long_hotwords});
  ASSERT_TRUE(p);
  EXPECT_LE(p->size(), kPromptBudget);
  EXPECT_TRUE(p->starts_with("Name0, Name1, Name2")) << *p;

  // A first piece longer than the budget leaves the hotword part empty.
  EXPECT_EQ(prompt_of({.hotwords = std::string(950, 'x') + ", y"}), std::nullopt);

  // Vocabulary terms stop at the first one that does not fit.
  JobVocabulary many;
  for (int i = 0; i < 300; ++i) many.terms.push_back(term("Term" + std::to_string(i)));
  const auto q = prompt_of(many);
  ASSERT_TRUE(q);
  EXPECT_LE(q->size(), kPromptBudget);
  EXPECT_GT(q->size(), kPromptBudget - 12);
}

TEST(ParakeetHotwords, AddsCapitalisedLongWordsOfMultiWordTerms) {
  EXPECT_TRUE(hotwords_of({}).empty());
  JobVocabulary v{.terms = {term("the big red Morvane"), term("all lower case words here"), term("Talvora"),
                            term("  ")},
                  .hotwords = "Talvora; Ana Lima\nÉmilie Dupont"};
  EXPECT_EQ(hotwords_of(v), (std::vector<std::string>{"Talvora", "Ana Lima", "Émilie Dupont", "Émilie", "Dupont",
                                                      "the big red Morvane", "Morvane", "all lower case words here"}));
}

}  // namespace
