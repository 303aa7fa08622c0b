// The library list, one job's detail and the word at a time, through the command table.
#include <gtest/gtest.h>

#include "jobs/listing.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

// Fixture that writes segments directly and asks for words through the command table, as a client
// would.
class Listing : public JobsApp {
 protected:
  // The defaults give a segment without word timings, spoken by SPEAKER_00. Segment ids are left
  // to the database, so they follow the order of insertion, not the position.
  void segment(const std::string& job, int position, double start, double end, const std::string& text,
               const std::string& words = "[]", const std::string& speaker = "SPEAKER_00") {
    auto r = dbs().with([&](db::Conn& c) {
      return c.execute(
          "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          job, position, start, end, speaker, text, words);
    });
    ASSERT_TRUE(r) << r.error();
  }
  // The time is passed as Json so that a test can send an integer as well as a fraction.
  Json word_at(const std::string& job, const Json& t) {
    Json r = Json::object();
    r["job_id"] = job;
    r["t_seconds"] = t;
    return ok("get_word_at", {{"request", r}});
  }
};

TEST_F(Listing, ListsJobsNewestFirstWithCountsAndPreview) {
  // With the latest stamp, this row would head the list if app documents were included. The size
  // of 2 below shows that they are left out.
  insert_job("help", "done", "/help.md", 5000);
  exec("UPDATE jobs SET source_kind = 'app_doc' WHERE id = 'help'");
  insert_job("old", "done", "/a.wav", 1000);
  insert_job("new", "queued", "/b.wav", 2000);
  // The segments go in as positions 2, 0, 1, 3, so the preview comes out right only if it is built
  // by position.
  segment("old", 2, 2, 3, std::string(100, 'c'));
  segment("old", 0, 0, 1, std::string(100, 'a'));
  segment("old", 1, 1, 2, std::string(100, 'b'));
  segment("old", 3, 3, 4, "never shown");
  segment("new", 0, 0, 1, "queued text");
  exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('old', 'SPEAKER_00', 'Anna')");
  // LIMIT 2 picks two of the four segments, which gives the redaction count of 2 expected below.
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type) "
       "SELECT 'old', id, 0, 1, 0, 1, 'PERSON' FROM segments WHERE job_id = 'old' LIMIT 2");

  const Json list = ok("list_jobs");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["job"]["id"], "new");
  EXPECT_EQ(list[0]["job"].size(), 48u);
  EXPECT_EQ(list[0]["segment_count"], 1);
  // The count comes from the speakers table: this job has a segment with a speaker key but no
  // speaker row, so it stays 0.
  EXPECT_EQ(list[0]["speaker_count"], 0);
  // The job does have a segment with text, but it is still queued and so gets no preview.
  EXPECT_TRUE(list[0]["preview_text"].is_null());
  EXPECT_EQ(list[1]["job"]["id"], "old");
  EXPECT_EQ(list[1]["segment_count"], 4);
  EXPECT_EQ(list[1]["speaker_count"], 1);
  EXPECT_EQ(list[1]["redaction_count"], 2);
  // The preview is cut at 200 characters: 100 of a, one space and 99 of b. The third text no
  // longer fits.
  EXPECT_EQ(list[1]["preview_text"], std::string(100, 'a') + " " + std::string(99, 'b'));

  // A short done job joins its first three texts with single spaces.
  insert_job("short", "done", "/c.wav", 500);
  segment("short", 0, 0, 1, std::string(50, 'x'));
  segment("short", 1, 1, 2, std::string(50, 'y'));
  segment("short", 2, 2, 3, std::string(50, 'z'));
  // With stamp 500 this is the oldest job and comes third in the list. Its preview has 3 * 50
  // characters plus 2 spaces, 152 in all, so nothing is cut.
  EXPECT_EQ(ok("list_jobs")[2]["preview_text"].get<std::string>().size(), 152u);

  // One unreadable row fails the whole list.
  exec("UPDATE jobs SET created_at = 'soon' WHERE id = 'short'");
  // The message carries the column's index as well as its name, so a change to the order of the
  // selected columns shows up here.
  EXPECT_TRUE(error("list_jobs").starts_with("decode list_jobs row: column 16 (`created_at`)"));
}

TEST_F(Listing, JobDetailHoldsEverythingTheEditorNeeds) {
  // A real file is needed, since media_available depends on what is on disk.
  const auto media = make_media(dir_.path(), "wav");
  insert_job("j1", "done", media.string());
  // Position 1 is inserted before position 0, so the segments must be sorted by position and not
  // by id.
  segment("j1", 1, 2, 3, "second", "[]", "SPEAKER_01");
  segment("j1", 0, 0, 2, "first");
  exec("INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES ('j1', 'SPEAKER_00', 'Anna', '#f00')");
  exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, created_at) "
       "SELECT 'j1', id, 1, 3, 'yellow', NULL, 7 FROM segments WHERE position = 0");
  // Two segments times two languages make four rows, yet each language must be listed once.
  exec("INSERT INTO segment_translations (segment_id, target_lang, text, created_at, updated_at) "
       "SELECT id, lang, 'x', 1, 1 FROM segments, (SELECT 'fr' AS lang UNION SELECT 'de') WHERE job_id = 'j1'");
  // The later review goes in first, while the result must be ordered by start time.
  exec("INSERT INTO word_reviews (job_id, start_ms, end_ms, checked_at) VALUES ('j1', 900, 1000, 1), ('j1', 100, 200, 1)");

  const Json d = ok("get_job", {{"jobId", "j1"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "segments", "speakers", "highlights", "redactions",
                                            "available_languages", "media_available", "checked_words"}));
  ASSERT_EQ(d["segments"].size(), 2u);
  EXPECT_EQ(d["segments"][0]["text"], "first");
  // The speaker row's display name replaces the key here; the next segment has no such row.
  EXPECT_EQ(d["segments"][0]["speaker"], "Anna");
  EXPECT_EQ(d["segments"][1]["speaker"], "SPEAKER_01");  // no speaker row: the key
  EXPECT_EQ(d["segments"][0]["words_json"], "[]");
  EXPECT_EQ(d["speakers"][0]["color"], "#f00");
  EXPECT_EQ(d["highlights"][0]["note"], nullptr);
  EXPECT_EQ(d["available_languages"], Json({"de", "fr"}));
  EXPECT_EQ(d["checked_words"], Json::parse("[[100,200],[900,1000]]"));
  EXPECT_EQ(d["media_available"], true);

  EXPECT_EQ(error("get_job", {{"jobId", "nope"}}), "job not found: nope");
}

TEST_F(Listing, MediaAvailabilityChecksRecordingsOnly) {
  const auto media = make_media(dir_.path(), "wav");
  struct Case {
    std::string source_kind;
    std::optional<std::string> local_copy;
    std::string original;
    bool available;
  };
  // A document counts as available even if its file is gone. For audio, a missing local copy falls
  // back to the original, and only when neither is a file is the media unavailable.
  const std::vector<Case> cases = {
      {"document", std::nullopt, "/gone.pdf", true},
      {"audio", "/gone/local.wav", media.string(), true},
      {"audio", "", media.string(), true},
      {"audio", "/gone/local.wav", "/gone/original.wav", false},
      {"audio", std::nullopt, dir_.path().string(), false},  // a folder is no media
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "m" + std::to_string(i);
    insert_job(id, "done", c.original);
    // An unset local_copy is bound as NULL, which keeps it apart from the case with an empty path.
    auto r = dbs().with([&](db::Conn& conn) {
      return conn.execute("UPDATE jobs SET source_kind = ?2, local_copy_path = ?3 WHERE id = ?1", id, c.source_kind,
                          c.local_copy);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(ok("get_job", {{"jobId", id}})["media_available"], c.available) << i;
  }
}

TEST_F(Listing, WordAtFindsTheSegmentAndTheNearestWord) {
  insert_job("j1", "done");
  // The words leave a pause from 1.0 to 3.0, and their midpoints are 0.75 and 3.5. The pause
  // checks below use these numbers.
  segment("j1", 0, 0, 5, "one two",
          R"([{"word":"one","start":0.5,"end":1.0,"confidence":0.9},{"word":"two","start":3.0,"end":4.0}])");
  segment("j1", 1, 5, 8, "three", R"([{"word":"three","start":5.5,"end":6.0,"confidence":null}])");
  segment("j1", 2, 8, 9, "broken", "not json");

  auto w = word_at("j1", 0.75);
  // Comparing the dumped text fixes the order of the keys too. The id 1 relies on this being the
  // first segment inserted into a fresh database.
  EXPECT_EQ(w.dump(), R"({"word":{"word":"one","start":0.5,"end":1.0,"confidence":0.9},"segment_id":1,)"
                      R"("segment_start_s":0.0,"segment_end_s":5.0,"speaker_key":"SPEAKER_00"})");
  EXPECT_EQ(word_at("j1", 2.2)["word"]["word"], "two");   // a pause: nearest midpoint (3.5 vs 0.75)
  // 2.125 lies 1.375 from both midpoints, and these numbers are exact in binary, so it is a true
  // tie. Measured to the words' edges, "two" would win with 0.875 against 1.125.
  EXPECT_EQ(word_at("j1", 2.125)["word"]["word"], "one");  // equally near: the earlier word
  EXPECT_EQ(word_at("j1", 5.0)["segment_id"], 1);          // the boundary belongs to the first segment
  // A segment's end has a small tolerance: half a millisecond past it still belongs to the first
  // segment, two milliseconds past it do not.
  EXPECT_EQ(word_at("j1", 5.0005)["segment_id"], 1);
  EXPECT_EQ(word_at("j1", 5.002)["segment_id"], 2);
  // The word ended 1.9 s earlier, and that distance doesn't rule it out.
  EXPECT_EQ(word_at("j1", 7.9)["word"]["word"], "three");  // the only word of its segment
  EXPECT_EQ(word_at("j1", 12)["segment_id"], nullptr);     // an integer time works; outside every segment
  auto broken = word_at("j1", 8.5);
  // Unreadable word data costs only the word. The segment is still found, and the command doesn't
  // fail.
  EXPECT_EQ(broken["word"], nullptr);
  EXPECT_EQ(broken["segment_id"], 3);
  // An unknown job gives an empty answer here, whereas get_job reports an error.
  EXPECT_EQ(word_at("unknown", 1)["word"], nullptr);

  // Array form, and a mistyped time.
  EXPECT_EQ(ok("get_word_at", Json::parse(R"({"request":["j1",3.5]})"))["word"]["word"], "two");
  // The string "3" must be refused, not converted to a number.
  EXPECT_FALSE(call("get_word_at", Json::parse(R"({"request":{"job_id":"j1","t_seconds":"3"}})")).has_value());
}

}  // namespace
}  // namespace jobs_test
