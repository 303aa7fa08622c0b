// The shared reader of a job's redaction records.
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/redactions.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;

// Fills a fresh temporary database with redactions of two jobs and reads one job's rows back
// through db::list_redactions, checking their order, field mapping and null handling. The second
// half needs no database: it feeds hand-made rows to db::redaction_lines_up and slices the same
// text with db::utf16_slice. Both halves treat offsets as half-open ranges, so a redaction of 5 to
// 13 covers eight units.
TEST(ListRedactions, OneJobsRowsBySegmentThenStart) {
  talvora_test::TempDir dir;
  auto state = open_at(dir.path());
  auto guard = must(state.lock());
  db::Conn& c = guard.conn();
  insert_job(c, "j");
  insert_job(c, "other");
  const auto s1 = insert_segment(c, "j", 0, "Call 555 0100 today");
  const auto s2 = insert_segment(c, "j", 1, "mail a@b.c");
  const auto s3 = insert_segment(c, "other", 0, "x");
  auto add = [&](std::int64_t seg, const char* job, int start, int end, const char* type, int confirmed) {
    must(c.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                   "user_confirmed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   job, seg, start, end, start * 100, end * 100, type, confirmed));
  };
  // Rows go in with the later segment first and offset 14 before offset 5, so insertion order
  // cannot pass for the expected order.
  add(s2, "j", 5, 10, "email", 0);
  add(s1, "j", 14, 19, "date", 1);
  add(s1, "j", 5, 13, "phone", 1);
  add(s3, "other", 0, 1, "name", 1);
  // Only the phone row gets a covered text; the date row keeps NULL, which must come back as
  // nullopt and not as an empty string.
  must(c.execute("UPDATE redactions SET covered_text = '555 0100' WHERE start_char = 5 AND entity_type = 'phone'"));

  const auto rows = must(db::list_redactions(c, "j"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].entity_type, "phone");
  EXPECT_EQ(rows[0].segment_id, s1);
  EXPECT_EQ(rows[0].start_char, 5);
  EXPECT_EQ(rows[0].end_char, 13);
  EXPECT_EQ(rows[0].start_ms, 500);
  EXPECT_EQ(rows[0].end_ms, 1300);
  EXPECT_EQ(rows[0].job_id, "j");
  EXPECT_TRUE(rows[0].user_confirmed);
  EXPECT_EQ(rows[0].covered_text, "555 0100");
  EXPECT_EQ(rows[1].covered_text, std::nullopt);
  EXPECT_EQ(rows[1].entity_type, "date");
  EXPECT_EQ(rows[2].entity_type, "email");
  EXPECT_FALSE(rows[2].user_confirmed);
  // A job without redactions, even one that does not exist, gives an empty list and not an error.
  EXPECT_TRUE(must(db::list_redactions(c, "nobody")).empty());
}

// A row lines up while its offsets address the very characters it keeps, counted in UTF-16 units.
TEST(RedactionLinesUp, ComparesTheCharactersAtItsOffsetsWithTheOnesItKeeps) {
  const std::string text = "Zo\u00eb \U0001F600 Bob";  // units: Zoë 0-3, the emoji 4-6, Bob 7-10
  const struct {
    std::int64_t start, end;
    std::optional<std::string> covered;
    bool lines_up;
  } cases[] = {
      {0, 3, "Zo\u00eb", true},          {7, 10, "Bob", true},   {4, 6, "\U0001F600", true},
      {7, 10, "Rob", false},             {6, 9, "Bob", false},   {7, 10, std::nullopt, false},
      {5, 7, std::nullopt, false},       {7, 11, "Bob", false},  {9, 7, "", false},
      {3, 3, "", true},                  {-1, 2, "Zo", false},   {5, 6, "\xED\xB8\x80", false},
  };
  // Bob ends at unit 10, so 7..11 runs past the text, and 5..7 starts on the emoji's second
  // surrogate. An empty range inside the text lines up with an empty covered text, while a
  // reversed one does not.
  for (const auto& c : cases) {
    db::RedactionRow row;
    row.start_char = c.start;
    row.end_char = c.end;
    row.covered_text = c.covered;
    EXPECT_EQ(db::redaction_lines_up(row, text), c.lines_up) << c.start << ".." << c.end;
  }
  EXPECT_EQ(db::utf16_slice(text, 4, 6), std::optional<std::string_view>("\U0001F600"));
  EXPECT_EQ(db::utf16_slice(text, 5, 7), std::nullopt);
}

}  // namespace
