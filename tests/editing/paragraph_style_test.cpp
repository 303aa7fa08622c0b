// Paragraph styles and the reflow of a stored transcript, through the front-end commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "editing/paragraph_app.hpp"
#include "editing/reformat.hpp"
#include "support/test_support.hpp"

namespace paragraph_test {
namespace {

namespace editing = talvora_offline_lib::editing;
using Json = nlohmann::ordered_json;

// Three sentences under the sentence style, one paragraph under the others.
constexpr const char* kThreeSentences = "Hello there. How are you? Fine.";

// A sentence of exactly `chars` characters ending in a full stop.
std::string sentence_of(std::size_t chars) {
  // Adds ten-character chunks while they leave room, then pads with x. For 99 the loop stops at
  // 90, 8 x's follow and the full stop makes 99. The strict comparison keeps the size below
  // `chars`, so the unsigned padding count cannot wrap; `chars` must be at least 1.
  std::string s;
  while (s.size() + 10 < chars) s += "wordwordw ";
  s += std::string(chars - 1 - s.size(), 'x');
  return s + ".";
}

// Nine sentences of 100 characters (with the space after each): balanced splits it 4 + 4 + 1.
std::string nine_sentences() {
  std::string out;
  // The last sentence gets no trailing space, so the text is 9 * 99 + 8 = 899 characters long.
  for (int i = 0; i < 9; ++i) out += sentence_of(99) + (i < 8 ? " " : "");
  return out;
}

class Paragraphs : public EditingApp {
 protected:
  Json update(const std::string& job_id, const std::string& style) {
    return ok("update_paragraph_style", {{"request", {{"jobId", job_id}, {"style", style}}}});
  }
  // The cast is there because text reads its column as a string. A job with one segment gives a
  // bare id that can go straight into SQL; several come joined by "|".
  std::string ids(const std::string& job_id) {
    return text("SELECT CAST(id AS TEXT) FROM segments WHERE job_id = '" + job_id + "' ORDER BY position");
  }
};

TEST_F(Paragraphs, DefaultStyleReadsAnyOtherTextAsBalanced) {
  EXPECT_EQ(ok("get_default_paragraph_style"), "balanced");
  EXPECT_EQ(ok("set_default_paragraph_style", {{"request", {{"style", "speaker"}}}}), nullptr);
  EXPECT_EQ(ok("get_default_paragraph_style"), "speaker");
  // Looks in the settings file itself, so the value is known to have reached the disk and not just
  // memory.
  EXPECT_NE(talvora_test::read_file(data_dir() / "settings.json").find(R"("default_paragraph_style": "speaker")"),
            std::string::npos);
  // The stored value is "speaker" at this point, so reading "balanced" afterwards shows that an
  // unknown text replaces the old style rather than leaving it in place. The capital letter alone
  // makes it unknown.
  EXPECT_EQ(ok("set_default_paragraph_style", {{"request", {{"style", "Sentence"}}}}), nullptr);
  EXPECT_EQ(ok("get_default_paragraph_style"), "balanced");
}

TEST_F(Paragraphs, StyleTextsAreReadByteForByte) {
  struct Case {
    std::string given;
    std::string stored;
    std::size_t segments_after;
  };
  const std::vector<Case> cases = {
      {"sentence", "sentence", 3}, {"speaker", "speaker", 1},  {"balanced", "balanced", 1},
      {"subtitle", "balanced", 1}, {"", "balanced", 1},        {"Sentence", "balanced", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh job for each case, since a split made by one style would change the segment count
    // the next one starts from.
    const std::string job = "j" + std::to_string(i);
    insert_job(job);
    insert_segments(job, {{.text = kThreeSentences}});
    const Json r = update(job, cases[i].given);
    EXPECT_EQ(text("SELECT paragraph_style FROM jobs WHERE id = '" + job + "'"), cases[i].stored) << cases[i].given;
    EXPECT_EQ(r["segmentsAfter"], cases[i].segments_after) << cases[i].given;
  }
  EXPECT_NE(error("update_paragraph_style", {{"request", {{"jobId", "j0"}}}}).find("missing field `style`"),
            std::string::npos);
  // This command spells its field `job_id`, so a request with `jobId` counts as lacking it.
  EXPECT_NE(error("reformat_paragraphs", {{"request", {{"jobId", "j0"}}}}).find("missing field `job_id`"),
            std::string::npos);
}

TEST_F(Paragraphs, SplittingRewritesEveryRowAndKeepsWhatItMayNotTouch) {
  insert_job("j1");
  // One row that splits, and two that hold two sentences each but must stay whole: one because it
  // is edited, one because its words cannot be parsed.
  insert_segments("j1", {
                            {.text = kThreeSentences, .source = "local"},
                            {.text = "Edited. Kept whole.", .source = "remote", .edited = 1, .edit_version = 4},
                            {.text = "Bad words. Stay as stored.", .words_json = "{not json"},
                        });
  // Taken before the update, which replaces the rows and their ids.
  const std::string old_ids = ids("j1");

  // The first row becomes three and the other two stay single: 3 + 1 + 1 = 5.
  EXPECT_EQ(update("j1", "sentence").dump(), R"({"segmentsBefore":3,"segmentsAfter":5,"appliedToExisting":true})");
  // Positions are renumbered over the whole job, so the edited row moves from 1 to 3 and the
  // unreadable one from 2 to 4, while source, edited flag and edit version go along unchanged.
  EXPECT_EQ(text("SELECT text || '/' || source || '/' || edited || '/' || edit_version || '/' || position "
                 "FROM segments WHERE job_id = 'j1' ORDER BY position"),
            "Hello there./local/0/0/0|How are you?/local/0/0/1|Fine./local/0/0/2|"
            "Edited. Kept whole./remote/1/1/3|Bad words. Stay as stored./mixed/0/0/4");
  // Pieces are timed by their words; a row whose words cannot be read is written back as stored.
  EXPECT_EQ(text("SELECT start_seconds || '-' || end_seconds FROM segments WHERE position = 1"), "2.0-4.5");
  // Words keep the times they had in the unsplit row: "How" is its third token, so it starts at
  // 2.0, and "you?" ends at 4.5, which gives the piece its bounds.
  EXPECT_EQ(text("SELECT words_json FROM segments WHERE position = 1"),
            R"([{"word":"How","start":2.0,"end":2.5,"confidence":0.9},{"word":"are","start":3.0,"end":3.5,"confidence":0.9},{"word":"you?","start":4.0,"end":4.5,"confidence":0.9}])");
  EXPECT_EQ(text("SELECT words_json FROM segments WHERE position = 4"), "{not json");
  EXPECT_EQ(text("SELECT words_json FROM segments WHERE position = 3"), words_json_of("Edited. Kept whole."));

  // Every row has a new id, and the full-text index follows the new rows only.
  std::string old_list = old_ids;
  // Turns the "|" between the ids into commas, so that the list fits into IN (...).
  std::replace(old_list.begin(), old_list.end(), '|', ',');
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments WHERE id IN (" + old_list + ")"), 0);
  // Index rowids are segment ids. An entry left over from the old row would add a second id to the
  // left side and break the match.
  EXPECT_EQ(text("SELECT CAST(rowid AS TEXT) FROM fts_segments WHERE fts_segments MATCH 'how'"),
            text("SELECT CAST(id AS TEXT) FROM segments WHERE position = 1"));
  EXPECT_EQ(text("SELECT CAST(rowid AS TEXT) FROM fts_segments WHERE fts_segments MATCH 'kept'"),
            text("SELECT CAST(id AS TEXT) FROM segments WHERE position = 3"));
  // One call for the whole rewrite, not one for each row.
  EXPECT_EQ(indexing_->calls(), std::vector<std::string>{"j1"});

  // A coarser style finds nothing to split: nothing is written, ids and counters stay.
  const std::string split_ids = ids("j1");
  // Pieces split earlier are not joined again under a coarser style, but the style itself is still
  // saved.
  EXPECT_EQ(update("j1", "speaker").dump(), R"({"segmentsBefore":5,"segmentsAfter":5,"appliedToExisting":false})");
  EXPECT_EQ(text("SELECT paragraph_style FROM jobs WHERE id = 'j1'"), "speaker");
  EXPECT_EQ(ids("j1"), split_ids);
  EXPECT_EQ(indexing_->calls().size(), 1u);
}

TEST_F(Paragraphs, RefusalsLeaveTheSegmentsButKeepTheNewStyle) {
  struct Case {
    std::string name;
    std::string source_kind;
    std::vector<std::string> sql;  // "{seg}" is the job's first segment id
    std::string_view refusal;
  };
  // The case with both a highlight and a translation inserts the translation first and still
  // expects the highlight refusal, so the order of the checks decides and not the order of the
  // rows. The document case needs no extra rows: its source kind is enough.
  const std::vector<Case> cases = {
      {"highlight", "audio",
       {"INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('{job}', {seg}, 0, 5, 'y')"},
       editing::kHasHighlights},
      {"redaction", "audio",
       {"INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type) "
        "VALUES ('{job}', {seg}, 0, 5, 0, 500, 'PERSON')"},
       editing::kHasRedactions},
      {"translation", "audio",
       {"INSERT INTO segment_translations (segment_id, target_lang, text, created_at, updated_at) "
        "VALUES ({seg}, 'de', 'Hallo.', 1, 1)"},
       editing::kHasTranslations},
      {"highlight and translation", "audio",
       {"INSERT INTO segment_translations (segment_id, target_lang, text, created_at, updated_at) "
        "VALUES ({seg}, 'de', 'Hallo.', 1, 1)",
        "INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('{job}', {seg}, 0, 5, 'y')"},
       editing::kHasHighlights},
      {"personal-data decision", "audio",
       {"INSERT INTO pii_occurrence_overrides (job_id, segment_id, entity_id, surface_norm, ordinal, decision) "
        "VALUES ('{job}', {seg}, 'e1', 'hello', 0, 'keep')"},
       editing::kHasPiiDecisions},
      {"document", "document", {}, editing::kIsDocument},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string job = "r" + std::to_string(i);
    insert_job(job, "/docs/a.md", c.source_kind);
    insert_segments(job, {{.text = kThreeSentences}});
    const std::string seg = ids(job);
    // Copies each statement, so filling in the placeholders leaves the case table as it was. The
    // inner search starts over after every replacement and ends because the values contain no
    // placeholder themselves.
    for (std::string sql : c.sql) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{job}", job}, {"{seg}", seg}}) {
        for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) sql.replace(at, key.size(), value);
      }
      exec(sql);
    }
    // The text would split into three under the sentence style, so there is real work to refuse.
    // The update saves the style before it refuses, and the second command then meets the same
    // obstacle with that stored style.
    EXPECT_EQ(error("update_paragraph_style", {{"request", {{"jobId", job}, {"style", "sentence"}}}}), c.refusal)
        << c.name;
    EXPECT_EQ(error("reformat_paragraphs", {{"request", {{"job_id", job}}}}), c.refusal) << c.name;
    EXPECT_EQ(text("SELECT paragraph_style FROM jobs WHERE id = '" + job + "'"), "sentence") << c.name;
    EXPECT_GT(integer("SELECT updated_at FROM jobs WHERE id = '" + job + "'"), 1000) << c.name;
    // The same id means the row was not rewritten, since a rewrite gives new ids.
    EXPECT_EQ(ids(job), seg) << c.name;
  }
  // Checked after the loop, so it covers both commands in all the cases.
  EXPECT_TRUE(indexing_->calls().empty());
}

TEST_F(Paragraphs, UnknownJobsAndFullyEditedJobs) {
  // The two commands differ on an unknown job: the update fails, while the reformat succeeds and
  // reports zero segments.
  EXPECT_EQ(error("update_paragraph_style", {{"request", {{"jobId", "nope"}, {"style", "sentence"}}}}),
            "job not found: nope");
  EXPECT_EQ(ok("reformat_paragraphs", {{"request", {{"job_id", "nope"}}}}).dump(),
            R"({"segments_before":0,"segments_after":0})");

  insert_job("e1");
  // Both rows have several sentences and would split under this style; only the edited flag keeps
  // them whole.
  insert_segments("e1", {{.text = kThreeSentences, .edited = 1, .edit_version = 2}, {.text = nine_sentences(), .edited = 1}});
  const std::string before = ids("e1");
  EXPECT_EQ(update("e1", "sentence")["appliedToExisting"], false);
  EXPECT_EQ(ids("e1"), before);
  EXPECT_EQ(integer("SELECT edit_version FROM segments WHERE position = 0 AND job_id = 'e1'"), 2);
}

TEST_F(Paragraphs, ReformatAppliesTheStoredStyleInOneTransaction) {
  insert_job("b1");
  // Balanced cuts the nine sentences into three rows and leaves the short text whole, so the new
  // rows take positions 0 to 3. The trigger below lets 0 and 1 pass and aborts at 2.
  insert_segments("b1", {{.text = nine_sentences()}, {.text = kThreeSentences}});
  exec("UPDATE jobs SET paragraph_style = 'balanced' WHERE id = 'b1'");

  // A failure half-way through the rewrite leaves every row and the job as they were.
  exec("CREATE TEMP TRIGGER fail_third BEFORE INSERT ON segments WHEN NEW.position = 2 "
       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  const std::string before = ids("b1");
  EXPECT_EQ(error("reformat_paragraphs", {{"request", {{"job_id", "b1"}}}}), "insert reflow row 2: disk on fire");
  EXPECT_EQ(ids("b1"), before);
  EXPECT_EQ(integer("SELECT updated_at FROM jobs WHERE id = 'b1'"), 1000);
  // "Fine" occurs only in the second original row, so a match on its id shows that the full-text
  // index was rolled back along with the segments.
  EXPECT_EQ(text("SELECT CAST(rowid AS TEXT) FROM fts_segments WHERE fts_segments MATCH 'fine'"),
            text("SELECT CAST(id AS TEXT) FROM segments WHERE position = 1"));
  EXPECT_TRUE(indexing_->calls().empty());
  exec("DROP TRIGGER temp.fail_third");

  EXPECT_EQ(ok("reformat_paragraphs", {{"request", {{"job_id", "b1"}}}}).dump(),
            R"({"segments_before":2,"segments_after":4})");
  // Four sentences with three spaces between them make 4 * 99 + 3 = 399; the space at each cut is
  // dropped. The lone ninth sentence has 99 characters and the short text 31.
  EXPECT_EQ(text("SELECT CAST(length(text) AS TEXT) FROM segments WHERE job_id = 'b1' ORDER BY position"), "399|399|99|31");
  EXPECT_GT(integer("SELECT updated_at FROM jobs WHERE id = 'b1'"), 1000);
  // Holds a single entry because the failed attempt above did not ask for a reindex.
  EXPECT_EQ(indexing_->calls(), std::vector<std::string>{"b1"});

  // Applying it again changes nothing and touches nothing.
  exec("UPDATE jobs SET updated_at = 1000 WHERE id = 'b1'");
  EXPECT_EQ(ok("reformat_paragraphs", {{"request", {{"job_id", "b1"}}}}).dump(),
            R"({"segments_before":4,"segments_after":4})");
  // The timestamp was set back to 1000 just before, so any write to the job by the second run
  // would show here.
  EXPECT_EQ(integer("SELECT updated_at FROM jobs WHERE id = 'b1'"), 1000);
}

}  // namespace
}  // namespace paragraph_test
