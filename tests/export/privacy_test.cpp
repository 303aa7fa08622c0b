// The privacy step: coded and blocked mentions in texts, words and speaker names, and the surface
// normalisation names are compared under.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/conn.hpp"
#include "export/pii_fake.hpp"
#include "export/privacy.hpp"
#include "support/test_support.hpp"
#include "transcript/word.hpp"

namespace {

using namespace export_test;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_offline_lib::transcript::Word;
using Mode = ex::PrivacyMode;

// Overrides name a segment by its id, so tests with overrides depend on the id given here. The
// default times span 0 to 10 seconds, and an empty words_json means a segment without word
// timings.
SegmentRow segment(std::int64_t id, std::string text, std::string words_json = "", double start = 0.0,
                   double end = 10.0) {
  SegmentRow s;
  s.id = id;
  s.job_id = "j";
  s.text = std::move(text);
  s.words_json = std::move(words_json);
  s.start_seconds = start;
  s.end_seconds = end;
  return s;
}

// Expected words go through the same serialiser as the input, so the tests can compare the stored
// JSON as text.
std::string words_json(const std::vector<Word>& words) { return *talvora_offline_lib::transcript::serialize_word_array(words); }

// Takes one text through the privacy step as segment 1, so an override for segment 1 would apply
// to it.
std::string text_after(const std::string& text, const ex::ExportPii& pii, Mode mode) {
  std::vector<SegmentRow> rows = {segment(1, text)};
  ex::apply_privacy_to_segments(rows, pii, mode);
  return rows[0].text;
}

TEST(PrivacyStep, ReplacesExactMentionsOfCodedEntitiesOnly) {
  auto labelled = person("e2", "P2", {"Dr. Holm"});
  labelled.label = "Client";
  auto blank_label = person("e3", "P3", {"Ines"});
  blank_label.label = "   ";
  auto unsafe = person("e4", "P4", {"Bo"});
  unsafe.variants[0].sweep_safe = false;
  const auto pii = registry({person("e1", "P1", {"Anna Berg"}), labelled, blank_label, unsafe,
                             person("e5", "P5", {"Karl"}, pii::EntityStatus::suggested)});

  // A label stands in for the code unless it is blank, which is why Ines becomes P3. Blocks count
  // the characters of the replacement, not of the name: "P1" gives two and "Client" six. The emoji
  // case checks the offsets: the first emoji and its space are 5 bytes but 3 UTF-16 units, so the
  // name runs from 3 to 12, and reading those numbers as bytes would cut the text in the wrong
  // place.
  const struct {
    const char* text;
    Mode mode;
    const char* expected;
  } cases[] = {
      {"I met Anna Berg today", Mode::coded, "I met P1 today"},
      {"I met Anna Berg today", Mode::blocked, "I met \u2588\u2588 today"},
      {"I met Anna Berg today", Mode::original, "I met Anna Berg today"},
      {"Ask Dr. Holm", Mode::coded, "Ask Client"},
      {"Ask Dr. Holm", Mode::blocked, "Ask \u2588\u2588\u2588\u2588\u2588\u2588"},
      {"Ines said so", Mode::coded, "P3 said so"},
      {"Bo and Karl", Mode::coded, "Bo and Karl"},  // an unsafe form and a suggested entity stay
      {"Anna Berg, then Dr. Holm and Anna Berg again", Mode::coded, "P1, then Client and P1 again"},
      {"\U0001F600 Anna Berg \U0001F600", Mode::coded, "\U0001F600 P1 \U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_after(c.text, pii, c.mode), c.expected) << c.text;
}

TEST(PrivacyStep, CountsReplacedMentionsPerEntity) {
  const auto pii = registry({person("e1", "P1", {"Anna"}), person("e2", "P2", {"Ben"})});
  std::vector<SegmentRow> rows = {segment(1, "Anna and Anna"), segment(2, "Ben met Anna"), segment(3, "nobody")};
  // Counts add up over the segments: two mentions of Anna in the first and one in the second make
  // 3. The original mode replaces nothing and so reports no counts.
  EXPECT_EQ(ex::apply_privacy_to_segments(rows, pii, Mode::blocked), (ex::MentionCounts{{"e1", 3}, {"e2", 1}}));
  std::vector<SegmentRow> untouched = {segment(1, "Anna")};
  EXPECT_TRUE(ex::apply_privacy_to_segments(untouched, pii, Mode::original).empty());
  EXPECT_EQ(untouched[0].text, "Anna");
}

TEST(PrivacyStep, OverridesIncludeAndExcludeSingleOccurrences) {
  auto e = person("e1", "P1", {"Bo"});
  e.variants[0].sweep_safe = false;  // found only as an unsafe form
  // An override is found by segment, entity, normalised surface and a number that starts at 0 for
  // each surface. In segment 7 the include takes the second "Bo" (number 1) and the exclude takes
  // the first "Anna" (number 0), so each name is left once and coded once.
  const auto pii = registry({e, person("e2", "P2", {"Anna"})},
                            {{7, "e1", "bo", 1, pii::OverrideDecision::include},
                             {7, "e2", "anna", 0, pii::OverrideDecision::exclude},
                             {8, "e1", "bo", 0, pii::OverrideDecision::include}});
  std::vector<SegmentRow> rows = {segment(7, "Bo, Bo, Anna, Anna"), segment(9, "Bo")};
  ex::apply_privacy_to_segments(rows, pii, Mode::coded);
  EXPECT_EQ(rows[0].text, "Bo, P1, Anna, P2");
  EXPECT_EQ(rows[1].text, "Bo");  // the include of segment 8 does not reach segment 9
}

TEST(PrivacyStep, MentionOverLocatedWordsBecomesOneCodeWord) {
  const auto pii = registry({person("e1", "P1", {"Anna Berg"})});
  // The mention covers two words, and the code word takes the start of the first and the end of
  // the last: 1.3 to 1.6 and 1.6 to 2.0 become 1.3 to 2.0. It has no confidence, since neither
  // word's score belongs to it. The full stop in "Berg." goes with the word, although the segment
  // text has none.
  std::vector<SegmentRow> rows = {segment(1, "I met Anna Berg",
                                          words_json({{"I", 0.5, 0.9, 0.9},
                                                      {"met", 1.0, 1.2, 0.8},
                                                      {"Anna", 1.3, 1.6, 0.7},
                                                      {"Berg.", 1.6, 2.0, 0.6}}))};
  ex::apply_privacy_to_segments(rows, pii, Mode::coded);
  EXPECT_EQ(rows[0].text, "I met P1");
  EXPECT_EQ(rows[0].words_json, words_json({{"I", 0.5, 0.9, 0.9}, {"met", 1.0, 1.2, 0.8}, {"P1", 1.3, 2.0, std::nullopt}}));
}

// The words that spell a coded mention never stay in clear beside its code, whatever their times
// (here zero-length words, which no time range overlaps).
TEST(PrivacyStep, WordsSpellingAMentionGiveWayWhateverTheirTimes) {
  const auto pii = registry({person("e1", "P1", {"Anna Berg"}), person("e2", "P2", {"Ines"})});
  // In the second segment the code word runs from the start of "Anna" at 1.0 to the end of "Berg"
  // at 1.2, so it has a length although neither word had one.
  std::vector<SegmentRow> rows = {
      segment(1, "I met Ines", words_json({{"I", 0.5, 0.9, 0.9}, {"met", 1.0, 1.2, 0.8}, {"Ines", 1.3, 1.3, 0.7}})),
      segment(2, "Anna Berg said hi",
              words_json({{"Anna", 1.0, 1.0, 0.7}, {"Berg", 1.2, 1.2, 0.6}, {"said", 1.5, 1.8, 0.9},
                          {"hi", 2.0, 2.2, 0.9}}))};
  ex::apply_privacy_to_segments(rows, pii, Mode::coded);
  EXPECT_EQ(rows[0].words_json,
            words_json({{"I", 0.5, 0.9, 0.9}, {"met", 1.0, 1.2, 0.8}, {"P2", 1.3, 1.3, std::nullopt}}));
  EXPECT_EQ(rows[1].text, "P1 said hi");
  EXPECT_EQ(rows[1].words_json,
            words_json({{"P1", 1.0, 1.2, std::nullopt}, {"said", 1.5, 1.8, 0.9}, {"hi", 2.0, 2.2, 0.9}}));
}

// Words that do not spell the text cannot be placed in it, so nothing says they do not spell the
// mention: they give way, and the code word spans the segment.
TEST(PrivacyStep, WordsThatCannotBePlacedInTheTextGiveWay) {
  const auto words = words_json({{"xx", 0.0, 4.9, 1.0}, {"Anna", 5.5, 6.0, 1.0}, {"zz", 9.2, 10.0, 1.0}});
  // None of the three words can be matched to "hey, Ana!", so the whole list gives way, including
  // the words that have nothing to do with the name. The code word takes the segment's own times,
  // 0 to 10 in the first row and the single point 3.0 in the second.
  std::vector<SegmentRow> rows = {segment(1, "hey, Ana!", words, 0.0, 10.0), segment(2, "hey, Ana!", words, 3.0, 3.0)};
  const auto typo = registry({person("e1", "P1", {"Ana"})});
  ex::apply_privacy_to_segments(rows, typo, Mode::coded);
  EXPECT_EQ(rows[0].text, "hey, P1!");
  EXPECT_EQ(rows[0].words_json, words_json({{"P1", 0.0, 10.0, std::nullopt}}));
  EXPECT_EQ(rows[1].text, "hey, P1!");
  EXPECT_EQ(rows[1].words_json, words_json({{"P1", 3.0, 3.0, std::nullopt}}));
}

// Word timings that cannot be parsed do not stop the text from being coded; the stored string is
// passed on as it was.
TEST(PrivacyStep, UnreadableWordsStayAsStored) {
  const auto pii = registry({person("e1", "P1", {"Anna"})});
  std::vector<SegmentRow> rows = {segment(1, "Anna", "not json")};
  ex::apply_privacy_to_segments(rows, pii, Mode::coded);
  EXPECT_EQ(rows[0].text, "P1");
  EXPECT_EQ(rows[0].words_json, "not json");
}

TEST(PrivacyStep, SpeakerNamesMatchCodedPersonsByNormalisedVariant) {
  auto org = person("o1", "ORG1", {"Acme"});
  org.category = pii::PiiCategory::org;
  auto later = person("e2", "P2", {"Anna Berg"});
  later.created_at = 5;
  // Two coded persons share one variant here, and the org and the suggested person each have a
  // name that a speaker also bears. That tests both the choice between equals and the entities
  // that must be left out.
  const std::vector<pii::PiiEntity> entities = {person("e1", "P1", {"Anna Berg"}), later, org,
                                                person("e3", "P3", {"Cleo"}, pii::EntityStatus::suggested)};
  // "anna  BERG" normalises to "anna berg" and matches. "Anna" is only a part of a variant, and a
  // speaker name has to match as a whole. "ACME" matches an org and "Cleo" a person who is only
  // suggested, so both names stay.
  const std::vector<SpeakerRow> speakers = {{"j", "SPEAKER_00", "anna  BERG", "#ff0000"},
                                            {"j", "SPEAKER_01", "Anna", std::nullopt},
                                            {"j", "SPEAKER_02", "ACME", std::nullopt},
                                            {"j", "SPEAKER_03", "Cleo", std::nullopt}};
  auto coded = ex::apply_privacy_to_speakers(speakers, entities, Mode::coded);
  ASSERT_EQ(coded.size(), 4u);
  EXPECT_EQ(coded[0].display_name, "P1");  // the first entity in list order wins
  // Only the display name changes: the key ties the speaker to its segments, and the colour is
  // kept.
  EXPECT_EQ(coded[0].speaker_key, "SPEAKER_00");
  EXPECT_EQ(coded[0].color, "#ff0000");
  EXPECT_EQ(coded[1].display_name, "Anna");
  EXPECT_EQ(coded[2].display_name, "ACME");
  EXPECT_EQ(coded[3].display_name, "Cleo");
  EXPECT_EQ(ex::apply_privacy_to_speakers(speakers, entities, Mode::blocked)[0].display_name, "\u2588\u2588");
  const auto original = ex::apply_privacy_to_speakers(speakers, entities, Mode::original);
  ASSERT_EQ(original.size(), speakers.size());
  for (std::size_t i = 0; i < speakers.size(); ++i) EXPECT_EQ(original[i].display_name, speakers[i].display_name);
}

// Titles go through the registry's own sweep: a default job name keeps the file's extension, which
// the word splitter would otherwise read as part of the name's last word ("Berg.wav"), and no one
// decides on a title's single mentions, so lower-case and inflected forms are coded there too.
TEST(PrivacyStep, TitlesAndFileNamesCodeEveryFormOfANameTheSweepFinds) {
  auto suggested = person("e3", "P3", {"Karl Holm"}, pii::EntityStatus::suggested);
  std::vector<pii::PiiEntity> entities = {person("e1", "P1", {"Anna Berg"}), person("e2", "P2", {"Berg"}), suggested};
  ex::ExportPii pii;
  // The index is built by the real registry reader, not the literal sweep, and before the entities
  // are moved away on the next line.
  pii.sweep = ex::default_pii_registry_reader().build_sweep_index(entities);
  pii.entities = std::move(entities);
  // The longer name wins over the "Berg" inside it, so the result is P1 and not "Anna P2".
  // Underscores separate words as spaces do, invisible characters inside a name do not hide it,
  // and an ending stays after the code: "Bergs" becomes "P2s".
  const struct {
    const char* title;
    Mode mode;
    const char* expected;
  } cases[] = {
      {"Interview Anna Berg.wav", Mode::coded, "Interview P1.wav"},
      {"Interview Anna Berg.wav", Mode::blocked, "Interview \u2588\u2588.wav"},
      {"Interview Anna Berg.wav", Mode::original, "Interview Anna Berg.wav"},
      {"call with anna berg.m4a", Mode::coded, "call with P1.m4a"},
      {"ANNA BERG's notes", Mode::coded, "P1's notes"},
      {"An\u00ADna Be\u200Brg.docx", Mode::coded, "P1.docx"},
      {"Bergs.mp3", Mode::coded, "P2s.mp3"},
      {"Notes.Berg", Mode::coded, "Notes.P2"},
      {"Karl Holm.wav", Mode::coded, "Karl Holm.wav"},  // not coded
      {"Weekly sync.tar.gz", Mode::coded, "Weekly sync.tar.gz"},
      {"Anna_Berg.final.wav", Mode::coded, "P1.final.wav"},
      {"notes_anna_berg_2024.m4a", Mode::coded, "notes_P1_2024.m4a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::apply_privacy_to_title(c.title, pii, c.mode), c.expected) << c.title;
}

// The label is used if it holds more than white space, otherwise the code. The original mode gives
// the same answer as the coded one here, because leaving a text alone is decided by the callers,
// not by this function.
TEST(PiiReplacement, LabelOrCodeAndOneBlockPerCharacter) {
  auto e = person("e", "P12", {});
  EXPECT_EQ(ex::pii_replacement(e, Mode::coded), "P12");
  EXPECT_EQ(ex::pii_replacement(e, Mode::original), "P12");
  EXPECT_EQ(ex::pii_replacement(e, Mode::blocked), "\u2588\u2588\u2588");
  e.label = " Ärztin ";  // kept as stored, spaces included; 8 characters
  EXPECT_EQ(ex::pii_replacement(e, Mode::coded), " Ärztin ");
  // A block is three bytes in UTF-8, so eight characters give 24 bytes. Counting the bytes of the
  // label would give nine blocks, since the umlaut takes two.
  EXPECT_EQ(ex::pii_replacement(e, Mode::blocked).size(), 8u * 3u);
  e.label = "\t ";
  EXPECT_EQ(ex::pii_replacement(e, Mode::coded), "P12");
  e.code.clear();
  // With neither label nor code there is still one block, so a blocked mention never vanishes from
  // the text.
  EXPECT_EQ(ex::pii_replacement(e, Mode::blocked), "\u2588");
}

TEST(Recompose, FoldsCaseWidthMarksAndWhiteSpace) {
  // White space of any kind shrinks to one space and is cut at both ends, accents are dropped
  // whether they come composed or as a separate mark, and ligatures are spelled out. Two spellings
  // that give the same result here count as the same name, so a change to the folding also changes
  // which overrides and speaker names match.
  const std::pair<const char*, const char*> cases[] = {
      {"  Jos\u00e9   \u00c1LVAREZ ", "jose alvarez"},
      {"\uFF21\uFF4E\uFF4E\uFF41 \uFF22\uFF45\uFF52\uFF47", "anna berg"},  // full-width letters
      {"Anna\tMaria", "anna maria"},
      {"Anna\u00A0\u2003Maria\n", "anna maria"},
      {"\u039F\u03A3\u039F\u03A3", "\u03BF\u03C3\u03BF\u03C3"},  // capital sigma is always small sigma
      {"\uFB01ne", "fine"},
      {"\u212Bngstr\u00F6m", "angstrom"},
      {"Zo\u0308e", "zoe"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(ex::recompose_unicode_string(in), expected) << in;
}

TEST(LoadExportPii, JobWithoutRegistryExportsUnchangedAndSkipsOverrides) {
  talvora_test::TempDir dir;
  auto conn = talvora_offline_lib::db::Conn::open(dir / "lib.sqlite3");
  ASSERT_TRUE(conn) << conn.error();
  // The table gets no rows, so the real reader finds no registry for the job.
  ASSERT_TRUE(conn->exec_batch("CREATE TABLE pii_registry (job_id TEXT PRIMARY KEY, profile_json TEXT NOT NULL, "
                               "counters_json TEXT NOT NULL, run_json TEXT, last_run_at INTEGER, rev INTEGER)"));

  auto none = ex::load_export_pii(*conn, "j");  // the stored registry: this job has none
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entities.empty());
  // A job without a registry must come through every mode unchanged, the blocked one included.
  for (Mode mode : {Mode::original, Mode::coded, Mode::blocked}) {
    EXPECT_EQ(text_after("I met Anna Berg", *none, mode), "I met Anna Berg");
  }

  // The fake starts with no entity list at all, which stands for a job without a registry. Its
  // counter then shows that the overrides were not even asked for.
  FakeRegistry fake;
  auto empty = ex::load_export_pii(*conn, "j", fake);
  ASSERT_TRUE(empty);
  EXPECT_EQ(fake.override_loads, 0);

  // With entities present, the overrides are loaded exactly once.
  fake.entities = std::vector<pii::PiiEntity>{person("e1", "P1", {"Anna Berg"})};
  fake.overrides = {{1, "e1", "anna berg", 0, pii::OverrideDecision::exclude}};
  auto loaded = ex::load_export_pii(*conn, "j", fake);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(fake.override_loads, 1);
  EXPECT_EQ(loaded->overrides.size(), 1u);
  // Both segments hold the same text, but the exclude names segment 1 only, so the name stays
  // there and is coded in segment 2.
  std::vector<SegmentRow> rows = {segment(1, "Anna Berg"), segment(2, "Anna Berg")};
  ex::apply_privacy_to_segments(rows, *loaded, Mode::coded);
  EXPECT_EQ(rows[0].text, "Anna Berg");
  EXPECT_EQ(rows[1].text, "P1");
}

}  // namespace
