// Reviewed words: marking and clearing by (start_ms, end_ms), the first mark's time in
// milliseconds, and what the job reader hands back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/segments.hpp"
#include "editing/annotation_fixture.hpp"
#include "editing/word_reviews.hpp"

namespace annotation_test {
namespace {

namespace editing = talvora_offline_lib::editing;

// Exercises word marks by two routes: the library call, which takes a clock and so allows exact
// times, and the set_word_checked command, which takes JSON and has to refuse malformed fields.
// Results are read back through get_job or straight from the word_reviews table, so stored rows
// and the reader's answer are both pinned. The inherited app supplies job-a with its segments; one
// test edits and then replaces them to show which of the two removes the marks.
class WordReviews : public AnnotationApp {
 protected:
  // Calls that leave out at_ms stamp their mark with time 0, so a test that looks at checked_at
  // has to pass a time.
  tl::Status mark(const std::string& job, std::int64_t start, std::int64_t end, bool checked, std::int64_t at_ms = 0) {
    return with_conn([&](db::Conn& c) {
      return editing::set_word_checked(c, job, start, end, checked, clock_at_ms(at_ms));
    });
  }
  // The pairs come back sorted by start, then end, whatever order they were marked in.
  Json checked_words() { return ok("get_job", {{"jobId", "job-a"}})["checked_words"]; }
};

TEST_F(WordReviews, MarksKeyOnBothEndsAndKeepTheFirstTime) {
  // 2026-12-17 12:00:00.9999 UTC, then a second later: the stored time is the first, in whole
  // milliseconds of the first call's fraction.
  const auto first = tl::util::SystemTime(std::chrono::microseconds(1797508800999900));
  // The fraction is cut, not rounded: 1797508800999900 microseconds are 1797508800999.9 ms and are
  // stored as 1797508800999.
  ASSERT_TRUE(with_conn([&](db::Conn& c) {
    return editing::set_word_checked(c, "job-a", 1500, 1900, true, [&] { return first; });
  }).has_value());
  // Marking the same pair again succeeds but neither adds a row nor moves the time.
  ASSERT_TRUE(mark("job-a", 1500, 1900, true, 1797508801999).has_value());
  EXPECT_EQ(rows("SELECT start_ms, end_ms, checked_at FROM word_reviews"),
            (std::vector<std::string>{"1500|1900|1797508800999"}));

  // Same start, other end; negative and reversed pairs: all stored as given.
  for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1500, 2100}, {-40, -10}, {900, 300}})
    ASSERT_TRUE(mark("job-a", start, end, true).has_value());
  EXPECT_EQ(checked_words(), Json::parse("[[-40,-10],[900,300],[1500,1900],[1500,2100]]"));

  // Clearing: a word never marked changes nothing; a marked one goes.
  ASSERT_TRUE(mark("job-a", 7, 8, false).has_value());
  ASSERT_TRUE(mark("job-a", 1500, 1900, false).has_value());
  EXPECT_EQ(checked_words(), Json::parse("[[-40,-10],[900,300],[1500,2100]]"));
}

TEST_F(WordReviews, MarkForAMissingJobFailsOnTheForeignKey) {
  auto r = mark("no-such-job", 0, 10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "mark word checked: FOREIGN KEY constraint failed");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM word_reviews"), 0);
}

TEST_F(WordReviews, MarksOutliveSegmentEditsButNotAFreshTranscription) {
  EXPECT_EQ(ok("set_word_checked",
               {{"request", {{"job_id", "job-a"}, {"start_ms", 0}, {"end_ms", 1000}, {"checked", true}}}}),
            Json(nullptr));
  ok("update_segment_speaker",
     {{"request", {{"job_id", "job-a"}, {"segment_id", a_segments_[0]}, {"speaker_key", "SPEAKER_01"}}}});
  EXPECT_EQ(checked_words(), Json::parse("[[0,1000]]"));

  // The fresh segment covers 0.0 to 1.0 s, the same span as the mark at 0 to 1000 ms, so matching
  // times do not save a mark once the segments are rewritten.
  ASSERT_TRUE(with_conn([&](db::Conn& c) {
    const std::vector<db::Segment> fresh = {{"SPEAKER_00", "Anew.", {}, "mixed", 0.0, 1.0}};
    return db::write_segments(c, "job-a", fresh);
  }).has_value());
  EXPECT_EQ(checked_words(), Json::array());
}

TEST_F(WordReviews, RequestNeedsWholeNumbersAndEveryField) {
  const std::string kRefused = "invalid args `request` for command `set_word_checked`";
  const Json base = {{"job_id", "job-a"}, {"start_ms", 1}, {"end_ms", 2}, {"checked", true}};
  // 1e19 is a whole number but lies above the 64-bit signed limit of about 9.22e18, so it tests
  // the range and not the fraction.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"start_ms", 1.5}, {"end_ms", 1e19}, {"checked", "yes"}, {"job_id", nullptr}}) {
    SCOPED_TRACE(key);
    Json request = base;
    request[key] = value;
    EXPECT_THAT(error("set_word_checked", {{"request", request}}), testing::HasSubstr(kRefused));
    // The same key is then left out entirely, so a wrong value and an absent field are both
    // refused.
    request.erase(key);
    EXPECT_THAT(error("set_word_checked", {{"request", request}}), testing::HasSubstr(kRefused));
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM word_reviews"), 0);
}

}  // namespace
}  // namespace annotation_test
