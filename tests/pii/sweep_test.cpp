// The word tokenizer and the occurrence sweep: tokens with UTF-16 offsets, and the mentions the
// sweep finds, with their spans, confidences, ordinals and decisions, for the rules the front end
// repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii/sweep.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;

std::string tokens_of(const std::string& text) {
  std::string out;
  for (const auto& t : pii::tokenize_words(text)) {
    out += (out.empty() ? "" : "|") + t.text + "@" + std::to_string(t.start) + "-" + std::to_string(t.end);
  }
  return out;
}

TEST(TokenizeWords, WordsElisionsAndUtf16Offsets) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\u2014\u2026!?", ""},
      {"Jan's car", "Jan's@0-5|car@6-9"},
      {"Jan\u2019s", "Jan\u2019s@0-5"},
      {"d'Artagnan", "d@0-1|Artagnan@2-10"},
      {"l'Anvers O'Brien", "l@0-1|Anvers@2-8|O@9-10|Brien@11-16"},
      {"Mark\u2019ll", "Mark@0-4|ll@5-7"},
      {"Peter's", "Peter's@0-7"},
      {"4'33", "4'33@0-4"},
      {"Jean-Luc", "Jean@0-4|Luc@5-8"},
      {"\U0001F600 Anna", "Anna@3-7"},  // the emoji counts two units and is no word
      {"abc123 x", "abc123@0-6|x@7-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.expected) << c.text;
}

TEST(NormalizeSurface, FoldsCaseMarksAndWhiteSpace) {
  const struct {
    const char* text;
    const char* norm;
  } cases[] = {
      {"  Zo\u00eb   \u00dcnal ", "zoe unal"},
      {"ZOE", "zoe"},
      {"Zoe\u0308", "zoe"},
      {"\uFF21\uFF2E\uFF2E\uFF21", "anna"},
      {"\u0130stanbul", "istanbul"},
      {"\u039F\u03A3", "\u03BF\u03C3"},
      {"Jan\u2019s", "jan\u2019s"},
  };
  for (const auto& c : cases) EXPECT_EQ(pii::normalize_surface(c.text), c.norm) << c.text;
}

// All-ASCII texts take a shortcut; it must give what the general Unicode path gives, for every ASCII
// character alone, between letters, and in runs of white space and controls.
TEST(NormalizeSurface, AsciiShortcutAgreesWithTheGeneralPath) {
  std::vector<std::string> texts = {"", " \t\n\v\f\r ", "  Jan   BERG\r\n", "O'Brien's, 4'33!", "\x1c\x1d\x1e\x1f\x7fx"};
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    texts.push_back(one);
    texts.push_back("A" + one + one + "Z");
    texts.push_back(one + " q " + one);
  }
  for (const auto& t : texts) EXPECT_EQ(pii::normalize_surface(t), pii::detail::recompose_general(t)) << t;
}

pii::PiiEntity entity(std::string id, std::vector<std::string> forms,
                      pii::EntityStatus status = pii::EntityStatus::coded) {
  pii::PiiEntity e;
  e.id = std::move(id);
  e.status = status;
  e.category = pii::PiiCategory::person;
  for (const auto& f : forms) e.variants.push_back(*pii::make_variant(f, pii::EntitySource::manual));
  e.canonical = forms.empty() ? "" : forms.front();
  return e;
}

// "id:surface@start-end/confidence#ordinal", one per occurrence.
std::string sweep(const std::vector<pii::PiiEntity>& entities, const std::string& text,
                  const std::vector<pii::OccurrenceOverride>& overrides = {}) {
  const auto index = pii::build_sweep_index(entities);
  std::string out;
  for (const auto& o : pii::sweep_segment(index, text, overrides)) {
    out += (out.empty() ? "" : " ") + o.entity_id + ":" + o.surface + "@" + std::to_string(o.start) + "-" +
           std::to_string(o.end) + "/" + std::string(pii::confidence_name(o.confidence)) + "#" +
           std::to_string(o.ordinal) + (o.accepted ? "+" : "");
  }
  return out;
}

TEST(SweepSegment, MatchesWordsSuffixesPossessivesAndCase) {
  const std::vector<pii::PiiEntity> jansen = {entity("p1", {"Jansen"})};
  const std::vector<pii::PiiEntity> anna = {entity("p1", {"Anna"}), entity("p2", {"Ann"})};
  const std::vector<pii::PiiEntity> jan = {entity("p1", {"Jan"}), entity("p2", {"Jan Peter"})};
  const struct {
    const std::vector<pii::PiiEntity>* entities;
    const char* text;
    const char* expected;
  } cases[] = {
      {&jansen, "Jansen's car", "p1:Jansen@0-6/exact#0"},
      {&jansen, "Jansens", "p1:Jansen@0-6/suffix#0"},
      {&jansen, "Jansenius", "p1:Jansen@0-6/suffix#0"},
      {&jansen, "Jansenistic", ""},
      {&jansen, "Jansen, Jansen's, Jansens", "p1:Jansen@0-6/exact#0 p1:Jansen@8-14/exact#1 p1:Jansen@18-24/suffix#2"},
      {&jansen, "jansen JANSEN", "p1:jansen@0-6/lowercased#0 p1:JANSEN@7-13/exact#1"},
      {&anna, "Annas", "p1:Anna@0-4/suffix#0"},
      {&anna, "Ann met Anna", "p2:Ann@0-3/unsafe_form#0 p1:Anna@8-12/exact#0"},
      {&jan, "Jan Peter", "p2:Jan Peter@0-9/exact#0"},
      {&jan, "Jan, Peter and Jan", "p2:Jan, Peter@0-10/exact#0 p1:Jan@15-18/unsafe_form#0"},
      {&jansen, "\U0001F600 Jansen", "p1:Jansen@3-9/exact#0"},
      {&jansen, "Jansen\u0301's", "p1:Jansen@0-6/exact#0"},  // the mark after the stem stays outside
  };
  for (const auto& c : cases) EXPECT_EQ(sweep(*c.entities, c.text), c.expected) << c.text;
}

TEST(SweepSegment, TiesExclusionAndDecisions) {
  // Two entities with the same form: the earlier one wins everywhere.
  EXPECT_EQ(sweep({entity("a", {"Berg"}), entity("b", {"Berg"})}, "Berg"), "a:Berg@0-4/exact#0");
  // Excluded entities and form-less texts find nothing; a possessive inside a form never matches.
  EXPECT_EQ(sweep({entity("a", {"Anna"}, pii::EntityStatus::excluded)}, "Anna",
                  {{1, "a", "anna", 0, pii::OverrideDecision::include}}),
            "");
  EXPECT_EQ(sweep({entity("a", {"Jan's Bakery"})}, "Jan's Bakery"), "");

  const std::vector<pii::PiiEntity> anna = {entity("a", {"Anna"})};
  // Excluding ordinal 0 hides only the first mention; the next keeps ordinal 1.
  EXPECT_EQ(sweep(anna, "Anna, Anna, Anna", {{1, "a", "anna", 1, pii::OverrideDecision::exclude}}),
            "a:Anna@0-4/exact#0 a:Anna@12-16/exact#2");
  // Include makes a weaker mention exact and accepted; on an exact one it changes nothing.
  EXPECT_EQ(sweep(anna, "Annas Anna", {{1, "a", "anna", 0, pii::OverrideDecision::include},
                                       {1, "a", "anna", 1, pii::OverrideDecision::include}}),
            "a:Anna@0-4/exact#0+ a:Anna@6-10/exact#1");
}

}  // namespace
