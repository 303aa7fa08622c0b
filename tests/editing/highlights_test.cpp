// Highlights on a stored transcript: the insert's range and job checks, the commands' no-row
// errors, note trimming, the creation time in seconds and the clamped reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/highlights.hpp"
#include "util/char_range.hpp"
#include "editing/annotation_fixture.hpp"
#include "editing/highlights.hpp"

namespace annotation_test {
namespace {

namespace editing = talvora_offline_lib::editing;

// There are two ways in: insert() calls the editing function directly and can fix the clock, while
// add() sends the command as JSON, for job-a.
class Highlights : public AnnotationApp {
 protected:
  tl::Result<std::int64_t> insert(editing::NewHighlight h, const tl::util::Clock& clock = {}) {
    return with_conn([&](db::Conn& c) { return editing::insert_highlight(c, h, clock); });
  }
  std::int64_t count() { return integer("SELECT COUNT(*) FROM highlights"); }
  Json add(std::int64_t segment_id, std::int64_t start, std::int64_t end, Json extra = Json::object()) {
    Json request = {{"job_id", "job-a"}, {"segment_id", segment_id}, {"start_char", start}, {"end_char", end},
                    {"color", "#fef08a"}};
    // Merged last, so extra can replace a default as well as add a key: a color of "tomato" takes
    // the place of "#fef08a".
    request.update(extra);
    return ok("add_highlight", {{"request", request}});
  }
};

TEST_F(Highlights, RangesInsideTheTextAreStoredOthersRefused) {
  // Segment 0 holds "Hello there." (12 code units). A last segment with a character outside the
  // Basic Multilingual Plane shows that offsets count UTF-16 units: "a😀b" is 4 units long.
  ASSERT_TRUE(with_conn([&](db::Conn& c) {
    return c.execute("UPDATE segments SET text = 'a😀b' WHERE id = ?1", a_segments_[3]);
  }).has_value());
  struct Case {
    int segment;
    std::int64_t start, end;
    std::string error;  // empty: stored
  };
  // Ranges are half-open, so an end equal to the length fits and an empty range such as 4 to 4 is
  // accepted. In "a😀b" the emoji covers 1 to 3. The limit of 4 tells the units apart: counting
  // code points (3) would refuse 0 to 4, and counting UTF-8 bytes (6) would accept 0 to 5. The
  // range 2 to -3 is both negative and reversed, and the negative offset is what gets reported.
  const std::vector<Case> cases = {
      {0, 0, 5, ""},
      {0, 0, 12, ""},
      {0, 4, 4, ""},
      {3, 1, 3, ""},
      {3, 0, 4, ""},
      {0, -1, 3, "A highlight cannot start or end before the start of the text (start_char -1, end_char 3)."},
      {0, 2, -3, "A highlight cannot start or end before the start of the text (start_char 2, end_char -3)."},
      {0, 6, 2, "A highlight cannot end before it starts (start_char 6, end_char 2)."},
      {0, 0, 13, "A highlight cannot run past the end of its segment's text (12 characters, end_char 13)."},
      {3, 0, 5, "A highlight cannot run past the end of its segment's text (4 characters, end_char 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "segment " << c.segment << " [" << c.start << ", " << c.end << ")");
    // Rows from accepted cases stay in the table, so a refusal is checked against the count taken
    // just before it.
    const auto before = count();
    auto r = insert({"job-a", a_segments_[c.segment], c.start, c.end, "#bbf7d0", std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(text(fmt::format("SELECT start_char || '-' || end_char FROM highlights WHERE id = {}", *r)),
                fmt::format("{}-{}", c.start, c.end));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(count(), before);
    }
  }
}

TEST_F(Highlights, OnlyASegmentOfTheGivenJobCanBeHighlighted) {
  struct Case {
    std::string job_id;
    std::int64_t segment_id;
  };
  // The range 0 to 3 used below fits the text of both real segments, so it is the pairing of job
  // and segment that gets refused. The last case shows that a real segment does not make up for an
  // unknown job.
  const std::vector<Case> cases = {
      {"job-a", b_segments_[0]},   // a segment of another job
      {"job-a", 999999},           // no such segment
      {"no-such-job", a_segments_[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id + " " + std::to_string(c.segment_id));
    auto r = insert({c.job_id, c.segment_id, 0, 3, "#fef08a", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("add_highlight: no row for job_id={} segment_id={}", c.job_id, c.segment_id));
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(Highlights, AddStoresColourAndNoteAsGivenWithGrowingIds) {
  struct Case {
    Json extra;
    std::string stored;  // color|note
  };
  // A note that is left out or null is stored as NULL, while empty and blank notes are kept as
  // they are, unlike in update_highlight_note, which trims. Unknown keys are ignored.
  const std::vector<Case> cases = {
      {Json::object(), "#fef08a|NULL"},
      {{{"note", nullptr}}, "#fef08a|NULL"},
      {{{"note", ""}}, "#fef08a|"},
      {{{"note", "   "}}, "#fef08a|   "},
      {{{"color", "tomato"}, {"note", " keep "}}, "tomato| keep "},
      {{{"unknown_key", 1}}, "#fef08a|NULL"},
  };
  std::int64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const Json answer = add(a_segments_[1], 0, 7, c.extra);
    ASSERT_TRUE(answer.is_object() && answer.size() == 1 && answer["id"].is_number_integer()) << answer.dump();
    const auto id = answer["id"].get<std::int64_t>();
    EXPECT_GT(id, last);
    last = id;
    EXPECT_EQ(text(fmt::format("SELECT color, note FROM highlights WHERE id = {}", id)), c.stored);
  }
  // A freed id is never handed out again.
  ok("delete_highlight", {{"request", {{"job_id", "job-a"}, {"highlight_id", last}}}});
  // The deleted row had the highest id, which is the case where a plain SQLite rowid comes back,
  // as the largest remaining id plus one. With ids 1 to 6 and 6 deleted, that would give 6 again;
  // the test wants more than 6.
  EXPECT_GT(add(a_segments_[1], 0, 7)["id"].get<std::int64_t>(), last);
}

TEST_F(Highlights, ChangesNeedTheHighlightInTheGivenJob) {
  const auto id = add(a_segments_[0], 0, 5)["id"].get<std::int64_t>();
  const std::string none = fmt::format("no row for id={} job_id=job-b", id);
  struct Case {
    std::string command;
    Json request;
    std::string error;
  };
  // The first three cases name a real highlight under the wrong job, the last an unknown id under
  // the right job. Both read as "no row", with the command's name in front.
  const std::vector<Case> cases = {
      {"delete_highlight", {{"job_id", "job-b"}, {"highlight_id", id}}, "delete_highlight: " + none},
      {"update_highlight_color", {{"job_id", "job-b"}, {"highlight_id", id}, {"color", "x"}},
       "update_highlight_color: " + none},
      {"update_highlight_note", {{"job_id", "job-b"}, {"highlight_id", id}, {"note", "x"}},
       "update_highlight_note: " + none},
      {"delete_highlight", {{"job_id", "job-a"}, {"highlight_id", 424242}},
       "delete_highlight: no row for id=424242 job_id=job-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, {{"request", c.request}}), c.error);
  }
  // A single row exists, so the query needs no WHERE. IFNULL is needed because joining NULL with
  // || makes the whole result NULL.
  EXPECT_EQ(text("SELECT color || '|' || IFNULL(note, 'NULL') FROM highlights"), "#fef08a|NULL");
  // Deleting twice: the second time there is nothing to delete.
  EXPECT_EQ(ok("delete_highlight", {{"request", {{"job_id", "job-a"}, {"highlight_id", id}}}}), Json(nullptr));
  EXPECT_EQ(error("delete_highlight", {{"request", {{"job_id", "job-a"}, {"highlight_id", id}}}}),
            fmt::format("delete_highlight: no row for id={} job_id=job-a", id));
}

TEST_F(Highlights, ColourIsStoredAsGivenAndNoteTrimmed) {
  const auto id = add(a_segments_[0], 0, 5)["id"].get<std::int64_t>();
  const Json key = {{"job_id", "job-a"}, {"highlight_id", id}};
  // The form of the colour is not checked: an empty string and free text are stored like a hex
  // value.
  for (const std::string color : {"#fef08a", "", "Purple Rain"}) {  // the same colour again counts as a change
    Json request = key;
    request["color"] = color;
    EXPECT_EQ(ok("update_highlight_color", {{"request", request}}), Json(nullptr));
    EXPECT_EQ(text("SELECT color FROM highlights"), color);
  }
  struct Case {
    Json note;  // discarded: absent
    std::string stored;
  };
  // The cases run in order on one row. Trimming covers Unicode spaces such as U+3000 and leaves
  // the inner double space alone; a note that is blank after trimming becomes NULL. "back" shows
  // that a cleared note can be set again, and it gives the last case something to clear: leaving
  // the key out removes the note instead of keeping it.
  const std::vector<Case> cases = {
      {" \n\t two  words \r\n", "two  words"},
      {"\u3000\u00a0note\u2003", "note"},
      {" \n ", "NULL"},
      {nullptr, "NULL"},
      {"back", "back"},
      {Json::value_t::discarded, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.dump());
    Json request = key;
    if (!c.note.is_discarded()) request["note"] = c.note;
    EXPECT_EQ(ok("update_highlight_note", {{"request", request}}), Json(nullptr));
    EXPECT_EQ(text("SELECT IFNULL(note, 'NULL') FROM highlights"), c.stored);
  }
}

TEST_F(Highlights, CreatedAtIsTheWholeSecondAndReadersKeepSeconds) {
  // 2026-12-17 12:00:00.900 UTC
  const std::int64_t ms = 1797508800900;
  auto id = insert({"job-a", a_segments_[0], 0, 5, "#fef08a", std::nullopt}, clock_at_ms(ms));
  ASSERT_TRUE(id.has_value()) << id.error();
  // The milliseconds are cut off, not rounded: 1797508800900 would round to 1797508801.
  EXPECT_EQ(integer("SELECT created_at FROM highlights"), 1797508800);
  const Json job = ok("get_job", {{"jobId", "job-a"}});
  ASSERT_EQ(job["highlights"].size(), 1u);
  EXPECT_EQ(job["highlights"][0]["created_at"], 1797508800);
  // Before the epoch the time reads as 0.
  ASSERT_TRUE(insert({"job-a", a_segments_[0], 1, 2, "#fef08a", std::nullopt}, clock_at_ms(-2500)).has_value());
  // MIN picks the new row, since the first one holds a large time. A clock at -2500 ms is stored
  // as 0, not as -2 or -3.
  EXPECT_EQ(integer("SELECT MIN(created_at) FROM highlights"), 0);
}

TEST_F(Highlights, ReadersClampStoredRangesToTheText) {
  // Rows the insert no longer accepts, as an older version or a shortened text leaves them.
  const auto seg = a_segments_[0];  // "Hello there.", 12 units
  // Plain SQL gets past the checks of insert_highlight, which would refuse all four ranges.
  exec(fmt::format("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES "
                   "('job-a', {0}, -4, 3, 'a'), ('job-a', {0}, 5, 40, 'b'), ('job-a', {0}, 9, 2, 'c'), "
                   "('job-a', {0}, 30, 50, 'd')",
                   seg));
  const Json job = ok("get_job", {{"jobId", "job-a"}});
  std::vector<std::string> got;
  for (const auto& h : job["highlights"])
    got.push_back(fmt::format("{}:{}-{}", h["color"].get<std::string>(), h["start_char"].get<std::int64_t>(),
                              h["end_char"].get<std::int64_t>()));
  // With 12 units, -4 to 3 becomes 0 to 3 and 5 to 40 becomes 5 to 12. For 9 to 2 the end is
  // raised to the start, and 30 to 50 collapses to an empty range at the end of the text.
  EXPECT_EQ(got, (std::vector<std::string>{"a:0-3", "b:5-12", "c:9-9", "d:12-12"}));
}

TEST(CharRange, ClampKeepsBothEndsInTheTextAndInOrder) {
  struct Case {
    std::int64_t start, end, units, want_start, want_end;
  };
  // The start is the end that counts when the two are reversed: 8 to 3 gives 8 to 8, not 3 to 3. A
  // range wholly past the text, 12 to 20 in 10 units, becomes 10 to 10, and an empty text leaves 0
  // to 0.
  for (const auto& c : std::vector<Case>{{0, 5, 10, 0, 5},
                                         {-3, 4, 10, 0, 4},
                                         {8, 3, 10, 8, 8},
                                         {4, 99, 10, 4, 10},
                                         {12, 20, 10, 10, 10},
                                         {0, 3, 0, 0, 0}}) {
    const auto r = talvora_offline_lib::util::clamp_range({c.start, c.end}, c.units);
    EXPECT_EQ(r.start, c.want_start) << c.start << "," << c.end << "/" << c.units;
    EXPECT_EQ(r.end, c.want_end) << c.start << "," << c.end << "/" << c.units;
  }
}

}  // namespace
}  // namespace annotation_test
