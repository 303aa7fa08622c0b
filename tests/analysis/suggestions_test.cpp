// Accepting and dismissing speaker-name and correction suggestions through the command table: what
// changes in the transcript, the speakers, the vocabulary and the stored lists; that one command is
// one transaction; that stored elements which cannot be read survive every rewrite; and that a
// decision on a list that cannot be read fails without changing anything.
#include <gtest/gtest.h>

#include "analysis/analysis_library.hpp"
#include "analysis/correction_match.hpp"
#include "analysis/suggestions.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace an = talvora_offline_lib::analysis;

// Calls `replace_correction` directly, without a database, to pin the matching and casing rules
// that the accept command's rewrites of segment text are expected to follow.
TEST(CorrectionMatch, WholeWordsCaseCarriedOver) {
  // One row reads: in `text`, replace each whole-word match of `original`, whatever its case, by
  // `correction`, and get exactly `expected`.
  struct Case {
    std::string text;
    std::string original;
    // Inserted literally apart from the casing: the row with `cost$1\` shows that `$1` and the
    // backslash are not taken as replacement syntax.
    std::string correction;
    // Casing follows the text that was found, not `original`. All capitals give COLOR, a leading
    // capital gives Color, and a mix such as CoLoUr gets the correction as written. Upper-casing
    // may lengthen the word, as ß becomes SS: STRASE turns into STRASSE, and Sig into SSig.
    std::string expected;
  };
  // Boundaries are checked at each end separately. `colours` and `discolour` stay because a letter
  // touches the match, while the hyphen in `Colour-blind` counts as a boundary. Replacing `Dr` by
  // `Dr.` doubles an existing full stop, since the stop after the match is not looked at.
  const std::vector<Case> cases = {
      {"colour Colour COLOUR CoLoUr", "colour", "color", "color Color COLOR color"},
      {"colours discolour Colour-blind", "colour", "color", "colours discolour Color-blind"},
      {"Colour and CoLoUr", "Colour", "colour", "Colour and colour"},
      {"École et ÉCOLE", "école", "ecole", "Ecole et ECOLE"},
      {"STRASSE? no: STRASE", "strase", "straße", "STRASSE? no: STRASSE"},
      {"Sig sig", "sig", "ßig", "SSig ßig"},
      {"costs $5", "costs", "cost$1\\", "cost$1\\ $5"},
      {"a katte, katte and katte", "katte", "cat", "a cat, cat and cat"},
      // A side of `original` that is not a word character asserts no boundary there.
      {"approx. 5, approx.5 and approx.", "approx.", "about", "about 5, about5 and about"},
      {"xapprox. 5", "approx.", "about", "xapprox. 5"},
      {"Dr. Dr", "Dr", "Dr.", "Dr.. Dr."},
      {"colour  x", "colour ", "color ", "color  x"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the row by its text and original.
  for (const auto& c : cases)
    EXPECT_EQ(an::replace_correction(c.text, c.original, c.correction), c.expected) << c.text << " / " << c.original;
}

// Fixture with one job, one named speaker and two segments, of which only the first holds a match
// for "colour". The analysis row is left to each test through `add_row`, because some tests need
// broken lists and others need no row at all.
class Suggestions : public AnalysisLibrary {
 protected:
  // The base set-up runs first, because the helpers called after it work on the database it
  // prepares.
  void SetUp() override {
    AnalysisLibrary::SetUp();
    add_job("j1");
    add_speaker("j1", "SPEAKER_00", "Speaker 1");
    // Three spellings in one segment let a test tell a count of segments from a count of
    // replacements.
    s1_ = add_segment("j1", 0, "SPEAKER_00", "The colour, the Colour and the COLOUR.");
    // Contains "colour" only inside a longer word, so it must come through an accept unedited.
    s2_ = add_segment("j1", 1, "SPEAKER_00", "No match in colours.");
    // These entries have no `word`, `start` or `end`, so they can't be lined up with the text. An
    // accept is expected to leave them exactly as they are while it still changes the text.
    exec("UPDATE segments SET words_json = '[{\"w\":\"The\"}]'");
  }
  // Stores the lists as raw text through bound parameters, so a test can put in JSON that does not
  // parse. The row always belongs to job j1.
  void add_row(const std::string& pending_vocab, const std::string& pending_speakers = "[]",
               const std::string& dismissed = "[]") {
    auto r = dbs().with([&](db::Conn& c) {
      return c.execute("INSERT INTO llm_analysis (job_id, status, pending_vocab_json, pending_speakers_json, "
                       "dismissed_terms_json) VALUES ('j1', 'completed', ?1, ?2, ?3)",
                       pending_vocab, pending_speakers, dismissed);
    });
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the row.
    ASSERT_TRUE(r) << r.error();
  }
  // Returns the raw result instead of insisting on success, so the same helper serves the
  // accepting, refusing and rollback tests.
  talvora_offline_lib::app::CommandResult accept(const std::string& original, const std::string& correction,
                                                 bool add = false, const std::string& job = "j1") {
    return call("accept_correction", Json{{"request",
                                           {{"job_id", job},
                                            {"original", original},
                                            {"correction", correction},
                                            {"add_to_vocab", add}}}});
  }
  // The name is spliced into the SQL, so pass a literal column name. Comparing the stored text,
  // not parsed JSON, also catches changes in key order or formatting.
  std::string column(const std::string& name) { return text("SELECT " + name + " FROM llm_analysis WHERE job_id = 'j1'"); }

  // Ids as given out by the database; queries use these instead of assuming 1 and 2.
  std::int64_t s1_ = 0;
  std::int64_t s2_ = 0;
};

// Six elements, of which only the first and the last carry the full set of fields. Three originals
// lower-case to "colour" and go together, even the two incomplete ones. The number 7 and the bare
// string match nothing and have to survive a rewrite of the list.
constexpr const char* kPending =
    R"([{"original":"Colour","correction":"color","example_segment_id":1,"segment_edit_version":0,"confidence":0.9},)"
    R"({"original":"colour"},{"original":"COLOUR","broken":true},{"original":7},"stray",)"
    R"({"original":"teh","correction":"the","example_segment_id":1,"segment_edit_version":0,"confidence":0.5}])";

TEST_F(Suggestions, AcceptRewritesSegmentsVocabularyAndPendingList) {
  add_row(kPending);
  auto r = accept("colour", "color", /*add=*/true);
  ASSERT_TRUE(r) << talvora_test::error_text(r.error());
  // Counts segments, not replacements: three words change in the first segment and none in the
  // second.
  EXPECT_EQ((*r)["segments_modified"], 1);
  const auto vocab_id = (*r)["vocabulary_id"].get<std::int64_t>();
  EXPECT_EQ(text(fmt::format("SELECT text || '|' || edited || '|' || edit_version || '|' || words_json FROM segments "
                             "WHERE id = {}",
                             s1_)),
            "The color, the Color and the COLOR.|1|1|[{\"w\":\"The\"}]");
  // "00" is `edited` 0 followed by `edit_version` 0, so a segment without a match is not marked as
  // edited.
  EXPECT_EQ(text(fmt::format("SELECT edited || edit_version FROM segments WHERE id = {}", s2_)), "00");
  // The correction becomes the term and the misspelling its variant, limited to this job by the
  // scope columns.
  EXPECT_EQ(text("SELECT term || '|' || kind || '|' || scope_kind || '|' || scope_id || '|' || variants || '|' || "
                 "added_from_job_id FROM vocabulary"),
            "color|typo_correction|job|j1|[\"colour\"]|j1");
  // Every entry whose original lower-cases to "colour" goes; the others stay as stored, in order.
  EXPECT_EQ(column("pending_vocab_json"),
            R"([{"original":7},"stray",{"original":"teh","correction":"the","example_segment_id":1,)"
            R"("segment_edit_version":0,"confidence":0.5}])");

  // Repeating the accept is harmless: no "colour" is left to replace, and the vocabulary add
  // returns the existing row's id instead of failing or adding a second one.
  auto again = accept("colour", "color", true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["segments_modified"], 0);
  EXPECT_EQ((*again)["vocabulary_id"], vocab_id) << "the same term in the same scope";
}

// The stored words follow the correction, keeping their times: a word mended in place (its
// leading space kept), a run of words one for one, and a run that becomes fewer words as one word
// over the run's time.
TEST_F(Suggestions, AcceptedCorrectionsChangeTheStoredWordsWithTheText) {
  // All cases start from the same four words. For "New York" two words replace two, so each keeps
  // its own times and confidence. For "NYC" one word replaces two: it runs from the first start,
  // 1.0, to the last end, 2.0, and its confidence is null instead of 0.9 or 0.7.
  const struct {
    const char* original;
    const char* correction;
    // Compared as text, so key order and number format (`0.0`, `null`) are part of the
    // expectation.
    const char* words;  // after the accept
  } cases[] = {
      {"colour", "color",
       R"([{"word":" The","start":0.0,"end":0.5,"confidence":0.9},{"word":" color,","start":0.5,"end":1.0,"confidence":0.8},)"
       R"({"word":" new","start":1.0,"end":1.5,"confidence":0.9},{"word":" yorkk","start":1.5,"end":2.0,"confidence":0.7}])"},
      {"new yorkk", "New York",
       R"([{"word":" The","start":0.0,"end":0.5,"confidence":0.9},{"word":" colour,","start":0.5,"end":1.0,"confidence":0.8},)"
       R"({"word":" New","start":1.0,"end":1.5,"confidence":0.9},{"word":" York","start":1.5,"end":2.0,"confidence":0.7}])"},
      {"new yorkk", "NYC",
       R"([{"word":" The","start":0.0,"end":0.5,"confidence":0.9},{"word":" colour,","start":0.5,"end":1.0,"confidence":0.8},)"
       R"({"word":" NYC","start":1.0,"end":2.0,"confidence":null}])"},
  };
  for (const auto& c : cases) {
    // Labelled by the correction, because two cases share the original "new yorkk".
    SCOPED_TRACE(c.correction);
    // Clears the fixture's segments and the one from the previous round, so position 0 is free and
    // the UPDATE without a WHERE below reaches just the new segment.
    exec("DELETE FROM segments WHERE job_id = 'j1'");
    const auto id = add_segment("j1", 0, "SPEAKER_00", "The colour, new yorkk");
    exec(
        "UPDATE segments SET words_json = '[{\"word\":\" The\",\"start\":0.0,\"end\":0.5,\"confidence\":0.9},"
        "{\"word\":\" colour,\",\"start\":0.5,\"end\":1.0,\"confidence\":0.8},{\"word\":\" new\",\"start\":1.0,"
        "\"end\":1.5,\"confidence\":0.9},{\"word\":\" yorkk\",\"start\":1.5,\"end\":2.0,\"confidence\":0.7}]'");
    // No analysis row exists in this test, so this also shows that an accept works for a job
    // without stored suggestions.
    auto r = accept(c.original, c.correction);
    ASSERT_TRUE(r) << talvora_test::error_text(r.error());
    EXPECT_EQ(text(fmt::format("SELECT words_json FROM segments WHERE id = {}", id)), c.words);
  }
}

TEST_F(Suggestions, AcceptRefusalsTouchNothing) {
  // Whitespace alone counts as empty, for the original and for the correction alike.
  EXPECT_EQ(talvora_test::error_text(accept("  ", "x").error()), "original is empty");
  EXPECT_EQ(talvora_test::error_text(accept("x", " \t").error()), "correction is empty");
  EXPECT_EQ(talvora_test::error_text(accept("x", "x").error()), "correction must differ from original");
  // An unknown job is not an error: nothing matches, so the count is 0, and the id is null because
  // no vocabulary add was asked for.
  auto none = accept("colour", "color", false, "nope");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"segments_modified":0,"vocabulary_id":null})");
}

TEST_F(Suggestions, AcceptIsOneTransaction) {
  add_row(kPending);
  // Makes the vocabulary insert fail inside the command, so a segment change that was not in the
  // same transaction would remain visible afterwards.
  exec("CREATE TRIGGER refuse_vocab BEFORE INSERT ON vocabulary BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const std::string e = talvora_test::error_text(accept("colour", "color", true).error());
  EXPECT_EQ(e, "insert vocabulary: disk says no");
  EXPECT_EQ(text(fmt::format("SELECT text || edit_version FROM segments WHERE id = {}", s1_)),
            "The colour, the Colour and the COLOUR.0")
      << "the segment changes roll back with the failed vocabulary add";
  EXPECT_EQ(column("pending_vocab_json"), kPending);
}

TEST_F(Suggestions, DecisionsOnUnreadableListsFailAndChangeNothing) {
  // Each of the three lists is broken, so every command below meets at least one it can't read.
  add_row("not json", "{\"snapshot\":", "{oops");
  const std::string sentence(an::kUnreadableSuggestions);
  // Taken before the commands run, as the baseline for the comparison after all four.
  const std::string segment_before = text(fmt::format("SELECT text || edit_version FROM segments WHERE id = {}", s1_));
  // The first case asks for a vocabulary add on purpose; without it the empty vocabulary checked
  // at the end would prove nothing.
  const struct {
    const char* command;
    Json request;
  } cases[] = {
      {"accept_correction", {{"job_id", "j1"}, {"original", "colour"}, {"correction", "color"}, {"add_to_vocab", true}}},
      {"dismiss_correction", {{"job_id", "j1"}, {"original", "Teh"}}},
      {"accept_speaker_label", {{"job_id", "j1"}, {"speaker_key", "SPEAKER_00"}, {"proposed_name", "Ann"}}},
      {"dismiss_speaker_label", {{"job_id", "j1"}, {"speaker_key", "SPEAKER_00"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, Json{{"request", c.request}});
    // Must be fatal, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(talvora_test::error_text(r.error()), sentence);
  }
  // Nothing took effect: the transcript, the speaker, the vocabulary and the lists are as stored.
  EXPECT_EQ(text(fmt::format("SELECT text || edit_version FROM segments WHERE id = {}", s1_)), segment_before);
  EXPECT_EQ(text("SELECT display_name FROM speakers WHERE speaker_key = 'SPEAKER_00'"), "Speaker 1");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 0);
  EXPECT_EQ(column("pending_vocab_json"), "not json");
  EXPECT_EQ(column("dismissed_terms_json"), "{oops");
  EXPECT_EQ(column("pending_speakers_json"), "{\"snapshot\":");
}

TEST_F(Suggestions, AnUnreadableDismissedListStillLetsTheDismissalGoOn) {
  // Only the list of dismissed terms is broken here; the pending list can be read, and that is
  // enough for the dismissal to succeed.
  add_row(kPending, "[]", "{oops");
  EXPECT_EQ(ok("dismiss_correction", Json{{"request", {{"job_id", "j1"}, {"original", "COLOUR"}}}}), Json(nullptr));
  // The broken text is kept rather than replaced by a fresh list, so the new term is not
  // remembered.
  EXPECT_EQ(column("dismissed_terms_json"), "{oops");
  EXPECT_TRUE(column("pending_vocab_json").starts_with(R"([{"original":7},"stray",)"));
}

TEST_F(Suggestions, DismissRemembersOnceAndDropsThePending) {
  add_row(kPending, "[]", "[\"teh\"]");
  // The second round finds the term already remembered and nothing left to drop. It must still
  // succeed, and must not add a second "colour".
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("dismiss_correction", Json{{"request", {{"job_id", "j1"}, {"original", "COLOUR"}}}}), Json(nullptr));
  // Terms are remembered in lower case, so COLOUR is stored as "colour" behind the existing entry.
  EXPECT_EQ(column("dismissed_terms_json"), R"(["teh","colour"])");
  EXPECT_TRUE(column("pending_vocab_json").starts_with(R"([{"original":7},"stray",)"));
  EXPECT_EQ(column("status"), "completed");
  // A job without an analysis row gives a quiet success, not an error.
  EXPECT_EQ(ok("dismiss_correction", Json{{"request", {{"job_id", "other"}, {"original", "x"}}}}), Json(nullptr));
}

// Two suggestions share the key SPEAKER_00, and a third differs from it only in case and lacks a
// confidence. The top-level `extra` key is there to show what a rewrite does with unknown keys.
constexpr const char* kEnvelope =
    R"({"snapshot":[{"speaker_key":"SPEAKER_00","display_name":"Speaker 1"}],"suggestions":[)"
    R"({"speaker_key":"SPEAKER_00","proposed_name":"Ann","evidence_segment_id":1,"segment_edit_version":0,"confidence":0.9},)"
    R"({"speaker_key":"local","proposed_name":"Me","evidence_segment_id":1,"segment_edit_version":0,"confidence":0.5},)"
    R"({"speaker_key":"speaker_00","proposed_name":"Bo","evidence_segment_id":1,"segment_edit_version":0},)"
    R"({"speaker_key":"SPEAKER_00","proposed_name":"Ann B","evidence_segment_id":1,"segment_edit_version":0,"confidence":0.4}],"extra":1})";

TEST_F(Suggestions, SpeakerAcceptAndDismissKeepOtherSuggestions) {
  add_row("[]", kEnvelope);
  // Accepting settles the speaker, not just the one name: "Ann B" goes along with "Ann". Keys are
  // compared with case, so `speaker_00` stays. The rewritten envelope keeps the snapshot and the
  // other suggestions but not `extra`.
  EXPECT_EQ(ok("accept_speaker_label",
                Json{{"request", {{"job_id", "j1"}, {"speaker_key", "SPEAKER_00"}, {"proposed_name", " Ann "}}}}),
            Json(nullptr));
  // The name is stored as sent, with its surrounding spaces.
  EXPECT_EQ(text("SELECT display_name FROM speakers WHERE speaker_key = 'SPEAKER_00'"), " Ann ");
  // The element without a confidence cannot be read; it stays rather than emptying the envelope.
  EXPECT_EQ(column("pending_speakers_json"),
            R"({"snapshot":[{"speaker_key":"SPEAKER_00","display_name":"Speaker 1"}],"suggestions":[)"
            R"({"speaker_key":"local","proposed_name":"Me","evidence_segment_id":1,"segment_edit_version":0,"confidence":0.5},)"
            R"({"speaker_key":"speaker_00","proposed_name":"Bo","evidence_segment_id":1,"segment_edit_version":0}]})");

  ok("dismiss_speaker_label", Json{{"request", {{"job_id", "j1"}, {"speaker_key", "local"}}}});
  EXPECT_EQ(column("pending_speakers_json"),
            R"({"snapshot":[{"speaker_key":"SPEAKER_00","display_name":"Speaker 1"}],"suggestions":[)"
            R"({"speaker_key":"speaker_00","proposed_name":"Bo","evidence_segment_id":1,"segment_edit_version":0}]})");

  // This speaker has no row yet, so the accept creates one, here with an empty name and no colour.
  ok("accept_speaker_label", Json{{"request", {{"job_id", "j1"}, {"speaker_key", "SPEAKER_07"}, {"proposed_name", ""}}}});
  EXPECT_EQ(text("SELECT display_name || '|' || COALESCE(color, 'none') FROM speakers WHERE speaker_key = 'SPEAKER_07'"),
            "|none");
  EXPECT_EQ(column("status"), "completed");

  // Unlike a correction, a speaker name for an unknown job is an error, while the dismissal below
  // succeeds quietly. Only the prefix is checked, which leaves the database's own wording open.
  const std::string e = error("accept_speaker_label",
                              Json{{"request", {{"job_id", "nope"}, {"speaker_key", "SPEAKER_00"}, {"proposed_name", "X"}}}});
  EXPECT_TRUE(e.starts_with("update speaker display name SPEAKER_00: ")) << e;
  EXPECT_EQ(ok("dismiss_speaker_label", Json{{"request", {{"job_id", "nope"}, {"speaker_key", "x"}}}}), Json(nullptr));
}

TEST_F(Suggestions, SpeakerAcceptIsOneTransaction) {
  add_row("[]", kEnvelope);
  // Fires only when an update sets `pending_speakers_json`, so changing the name would succeed by
  // itself. The old name at the end therefore shows that both changes stand or fall together.
  exec("CREATE TRIGGER refuse_envelope BEFORE UPDATE OF pending_speakers_json ON llm_analysis "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(error("accept_speaker_label",
                  Json{{"request", {{"job_id", "j1"}, {"speaker_key", "SPEAKER_00"}, {"proposed_name", "Ann"}}}}),
            "set pending_speakers_json: disk says no");
  EXPECT_EQ(text("SELECT display_name FROM speakers WHERE speaker_key = 'SPEAKER_00'"), "Speaker 1");
}

}  // namespace
}  // namespace analysis_test
