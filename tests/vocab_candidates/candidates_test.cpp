// Candidate terms from texts: names, acronyms and rare words by letter case and the embedded
// word-frequency lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "support/test_support.hpp"
#include "vocab_candidates/candidates.hpp"
#include "vocab_candidates/word_lists.hpp"
#include "vocabulary/language.hpp"

namespace vocab_test {
namespace {

namespace vc = talvora_offline_lib::vocab_candidates;
using talvora_offline_lib::vocabulary::FixedLanguageDetector;
using talvora_offline_lib::vocabulary::LanguageDetector;

std::string read_fixture(const std::string& name) {
  std::ifstream in(talvora_test::fixture("vocabulary/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "term/kind/count" for each candidate, best first.
std::vector<std::string> listed(const vc::VocabCandidates& found) {
  std::vector<std::string> out;
  for (const auto& c : found.candidates)
    out.push_back(c.term + "/" + std::string(vc::candidate_kind_text(c.kind)) + "/" + std::to_string(c.count));
  return out;
}

std::vector<std::string> find(const std::string& text, const std::string& language) {
  const FixedLanguageDetector detector(language);
  return listed(vc::extract_vocab_candidates({text}, std::nullopt, detector));
}

// Answers per text, for mixing languages in one call.
class MapDetector final : public LanguageDetector {
 public:
  explicit MapDetector(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
  std::optional<std::string> detect(std::string_view text) const override {
    auto it = answers_.find(std::string(text));
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> answers_;
};

TEST(WordLists, FourListsOfThirtyThousandLowerCaseWords) {
  for (std::string_view code : {"en", "nl", "fr", "de"}) {
    SCOPED_TRACE(code);
    const std::string_view text = vc::embedded_word_list(code);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30000);
    const auto* ranks = vc::common_word_ranks(code);
    ASSERT_NE(ranks, nullptr);
    EXPECT_EQ(ranks->size(), 30000u);  // no word twice
  }
  EXPECT_EQ(vc::common_word_ranks("es"), nullptr);
  // Telling rows of our lists.
  EXPECT_EQ(vc::common_word_ranks("en")->at("you"), 1u);
  EXPECT_EQ(vc::common_word_ranks("nl")->at("de"), 1u);
  EXPECT_EQ(vc::common_word_ranks("nl")->at("meeste"), 300u);
  EXPECT_EQ(vc::common_word_ranks("nl")->at("innamen"), 20000u);
  EXPECT_EQ(vc::common_word_ranks("nl")->at("klikken"), 20002u);
  EXPECT_EQ(vc::common_word_ranks("fr")->at("de"), 1u);
  EXPECT_EQ(vc::common_word_ranks("de")->at("der"), 1u);
}

TEST(Candidates, EnglishMeetingNotes) {
  const auto found = vc::extract_vocab_candidates({read_fixture("meeting_notes_en.txt")}, std::nullopt);
  EXPECT_EQ(found.language, "en");
  const auto terms = listed(found);
  ASSERT_GE(terms.size(), 5u);
  // The surname alone (after "Dr." and with a possessive) folds into the full name.
  EXPECT_EQ(std::vector<std::string>(terms.begin(), terms.begin() + 5),
            (std::vector<std::string>{"Margaret Okonkwo/name/3", "spectrometer/word/2", "Bellweather Analytics/name/1",
                                      "Tomasz Wiśniewski/name/1", "FAA/acronym/1"}));
  for (const char* rare : {"calibration/word/1", "gyroscope/word/1", "firmware/word/1", "recertification/word/1",
                           "telemetry/word/1"})
    EXPECT_NE(std::find(terms.begin(), terms.end(), rare), terms.end()) << rare;
  // Common words in any position, titles and sentence starts give nothing.
  for (const auto& t : terms)
    for (const char* absent : {"NASA/", "Okonkwo/", "Dr", "Monday", "Everyone", "Project", "Action", "March", "pipeline"})
      EXPECT_FALSE(t.starts_with(absent)) << t;
}

TEST(Candidates, DutchMeetingReport) {
  const auto found = vc::extract_vocab_candidates({read_fixture("vergadering_nl.txt")}, std::nullopt);
  EXPECT_EQ(found.language, "nl");
  // Nijeveen twice in mid-sentence and once in capitals is one name with the mid-sentence spelling.
  // "Gisteren" is rare in our Dutch list, so the sentence start comes out as a word.
  EXPECT_EQ(listed(found),
            (std::vector<std::string>{"Nijeveen/name/3", "Wijnand van Everdingen/name/1", "Van Everdingen/name/1",
                                      "GGD/acronym/1", "RIVM/acronym/1", "Mevrouw Terpstra/name/1",
                                      "meetresultaten/word/1", "fijnstofmetingen/word/1", "meetopstelling/word/1",
                                      "Gisteren/word/1"}));
}

TEST(Candidates, TokenRules) {
  struct Case {
    std::string language;
    std::string text;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           // Rank 300 is very common at a sentence start; rank 301 is not, so it joins the name.
           {"nl", "Meeste Okonkwo kwam.", {"Okonkwo/name/1"}},
           {"nl", "Vinden Okonkwo kwam.", {"Vinden Okonkwo/name/1"}},
           // Rank 20,000 is common, 20,002 rare.
           {"nl", "wij innamen klikken", {"klikken/word/1"}},
           {"en", "we met Dr. Okonkwo today", {"Okonkwo/name/1"}},
           {"en", "it ended etc. Okonkwo left", {"Okonkwo/word/1"}},
           // The comma breaks attachment; a dash piece starts a sentence.
           {"nl", "sprak met Everdingen, Terpstra vandaag", {"Everdingen/name/1", "Terpstra/name/1"}},
           {"nl", "sprak met Everdingen – Terpstra vandaag", {"Everdingen/name/1", "Terpstra/word/1"}},
           // No bridge when another candidate follows the surname.
           {"nl", "sprak met Wijnand van Everdingen Terpstra", {"Everdingen Terpstra/name/1", "Wijnand/name/1"}},
           {"nl", "De Terpstra kwam.", {"De Terpstra/name/1"}},
           // Five attached name tokens split into one-word names; the common ones go.
           {"en", "see the Royal Annual Telemetry Review Board Okonkwo now", {"Okonkwo/name/1", "Telemetry/name/1"}},
           {"en", "the RIVM and BLOCKCHAIN", {"RIVM/acronym/1", "blockchain/word/1"}},
           // The same key in capitals and lower case: one entry, kept as the acronym.
           {"en", "the Windows10 and COVID19 and b2b and covid19", {"COVID19/acronym/2"}},
           {"en", "we met Okonkwo's and Okonkwo\u2019s team", {"Okonkwo/name/2"}},
           {"en", "the \uFB01rmware update", {"firmware/word/1"}},
           {"en", "the Amster-\ndam spectrometer", {"spectrometer/word/1"}},
           {"en", "visit l'Okonkwo now", {"Okonkwo/name/1"}},
           {"en", "mail ok@okonkwo.example or path/to/spectrometer", {}},
           // German: capitalised common nouns are no names, wherever they stand.
           {"de", "Der Bericht kam von Okonkwo aus der Firma.", {"Okonkwo/name/1"}},
           // A language without a list: names and acronyms only, judged by the English list.
           {"es", "ayer Okonkwo habló con la OTAN sobre espectrómetros.", {"OTAN/acronym/1", "Okonkwo/name/1"}},
       }) {
    EXPECT_EQ(find(c.text, c.language), c.expected) << c.language << ": " << c.text;
  }
}

TEST(Candidates, LanguageAndHint) {
  const FixedLanguageDetector none("");
  EXPECT_EQ(vc::extract_vocab_candidates({}, "nl", none).language, std::nullopt);
  EXPECT_EQ(vc::extract_vocab_candidates({"   "}, " nl ", none).language, "nl");
  EXPECT_EQ(vc::extract_vocab_candidates({"   "}, "NL", none).language, std::nullopt);
  EXPECT_EQ(vc::extract_vocab_candidates({"   "}, "es", none).language, std::nullopt);
  EXPECT_TRUE(vc::extract_vocab_candidates({"   "}, "nl", none).candidates.empty());
  // Equal token counts: the code that sorts first.
  const MapDetector mixed({{"twee woorden", "nl"}, {"two words", "en"}});
  EXPECT_EQ(vc::extract_vocab_candidates({"twee woorden", "two words"}, std::nullopt, mixed).language, "en");
  // The detector's answer wins over the hint.
  const FixedLanguageDetector german("de");
  EXPECT_EQ(vc::extract_vocab_candidates({"Text"}, "nl", german).language, "de");
}

TEST(Candidates, AtMost150BestFirst) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // Distinct made-up acronyms: AB.. from two letters each.
    text += "the Q";
    text += static_cast<char>('A' + i / 26);
    text += static_cast<char>('A' + i % 26);
    text += "X ";
  }
  text += "the QZZX and QZZX";
  const auto found = listed(vc::extract_vocab_candidates({text}, std::nullopt, FixedLanguageDetector("en")));
  ASSERT_EQ(found.size(), 150u);
  EXPECT_EQ(found.front(), "QZZX/acronym/2");
  EXPECT_EQ(found[1], "QAAX/acronym/1");  // then in order of appearance
}

TEST(Candidates, JsonForm) {
  vc::VocabCandidates found{.candidates = {{.term = "RIVM", .count = 2, .kind = vc::CandidateKind::acronym}},
                            .language = std::nullopt};
  EXPECT_EQ(vc::vocab_candidates_to_ipc_json(found).dump(),
            R"({"language":null,"candidates":[{"term":"RIVM","kind":"acronym","count":2}]})");
}

}  // namespace
}  // namespace vocab_test
