// Timecode settings: the offset and frame-rate ranges, the drop-frame flag at every rate, which
// values a request keeps, and when the offset's source turns manual.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "editing/annotation_fixture.hpp"
#include "editing/timecode.hpp"

namespace annotation_test {
namespace {

namespace editing = talvora_offline_lib::editing;

// Checks how update_project_timecode validates and stores a job's timecode settings, both called
// directly and through the command that takes JSON. The direct tests go through update(), which
// passes a fixed clock, and then read job-a back, so the update time can be compared exactly.
// Requests may omit the rate and the drop-frame flag, and much of the checking concerns what stays
// stored then. The last test covers the number formatting on its own, whose spelling is also the
// one in the range errors.
class Timecode : public AnnotationApp {
 protected:
  tl::Status update(editing::TimecodeSettings s, std::int64_t now_ms = 5000) {
    return with_conn([&](db::Conn& c) { return editing::update_project_timecode(c, s, clock_at_ms(now_ms)); });
  }
  // offset|enabled|rate|drop|source|updated_at of job-a
  std::string row() {
    // Columns selected one by one show a whole number as 3600, whereas joining them with || inside
    // SQLite gives 36.0, so expected strings differ between the tests. IFNULL makes an unset
    // column visible as the word NULL.
    return text("SELECT IFNULL(timecode_offset_seconds, 'NULL'), timecode_offset_enabled, "
                "IFNULL(timecode_frame_rate, 'NULL'), timecode_drop_frame, IFNULL(timecode_source, 'NULL'), "
                "updated_at FROM jobs WHERE id = 'job-a'");
  }
};

// An offset of 86399.999 passes and 86400 does not; a rate must be above 0, with 1000 still
// accepted. Negative zero passes as an offset, since it is not below 0, but fails as a rate, since
// it is not above 0. There is no tolerance below zero: -1e-9 is refused.
TEST_F(Timecode, OffsetAndFrameRateRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double offset;
    std::optional<double> rate;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {0.0, std::nullopt, ""},
      {-0.0, std::nullopt, ""},
      {86399.999, 1000.0, ""},
      {12.5, 0.001, ""},
      {86400.0, std::nullopt, "timecode offset out of range: 86400"},
      {-0.5, std::nullopt, "timecode offset out of range: -0.5"},
      {std::nan(""), std::nullopt, "timecode offset out of range: NaN"},
      {inf, std::nullopt, "timecode offset out of range: inf"},
      {-1e-9, std::nullopt, "timecode offset out of range: -0.000000001"},
      {0.0, 0.0, "frame rate out of range: 0"},
      {0.0, -0.0, "frame rate out of range: -0"},
      {0.0, 1000.5, "frame rate out of range: 1000.5"},
      {0.0, -inf, "frame rate out of range: -inf"},
      {0.0, 1e300, "frame rate out of range: 1" + std::string(300, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Accepted cases change the row as the loop goes on, so a refusal is compared with the row
    // just before it and not with fixed values.
    const std::string before = row();
    auto r = update({"job-a", true, c.offset, c.rate, std::nullopt});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // Must stop here on an accepted value, because error() may be read only when the result
      // holds one.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(row(), before);
    }
  }
}

TEST_F(Timecode, DropFrameIsKeptAtEveryRate) {
  // The formatter applies drop frame where the rate rounds to 30 or 60 (also exactly 30 and 60, as
  // the importer stores from a ';' tag) and ignores it elsewhere, so no rate refuses the flag.
  struct Case {
    std::optional<double> stored_rate;
    bool stored_drop;
    std::optional<double> rate;
    std::optional<bool> drop;
    std::string stored;  // rate|drop afterwards
  };
  const std::vector<Case> cases = {
      {30.0, true, std::nullopt, std::nullopt, "30.0|1"},  // imported from a ';' tag at 30 fps, saved as is
      {60.0, true, std::nullopt, std::nullopt, "60.0|1"},
      {std::nullopt, false, 30.0, true, "30.0|1"},
      {std::nullopt, false, 60.0, true, "60.0|1"},
      {std::nullopt, false, 29.97, true, "29.97|1"},
      {std::nullopt, false, 59.94, true, "59.94|1"},
      {29.97, true, 24.0, std::nullopt, "24.0|1"},  // kept, and ignored by the formatter at 24
      {std::nullopt, false, 25.0, true, "25.0|1"},
      {30.0, true, std::nullopt, false, "30.0|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Sets both columns afresh, so a case starts from its own stored values and not from what the
    // previous one left.
    ASSERT_TRUE(with_conn([&](db::Conn& conn) {
      return conn.execute("UPDATE jobs SET timecode_frame_rate = ?1, timecode_drop_frame = ?2 WHERE id = 'job-a'",
                          c.stored_rate, c.stored_drop);
    }).has_value());
    auto r = update({"job-a", true, 10.0, c.rate, c.drop});
    ASSERT_TRUE(r.has_value()) << r.error();
    // For {29.97, true} and a request with rate 24 but no flag, the rate is replaced and the flag
    // stays, giving "24.0|1".
    EXPECT_EQ(text("SELECT timecode_frame_rate || '|' || timecode_drop_frame FROM jobs WHERE id = 'job-a'"), c.stored);
  }
}

TEST_F(Timecode, AbsentRateAndFlagKeepStoredValuesAndSourceTurnsManualOnChange) {
  // Starts from a detected source, so that a wrong switch to manual would show.
  exec("UPDATE jobs SET timecode_offset_seconds = 3600, timecode_source = 'smpte', timecode_frame_rate = 29.97, "
       "timecode_drop_frame = 1 WHERE id = 'job-a'");
  struct Step {
    editing::TimecodeSettings request;
    std::string row;
  };
  const std::vector<Step> steps = {
      // Unchanged within a microsecond: the detected source stays.
      {{"job-a", true, 3600.0000005, std::nullopt, std::nullopt}, "3600.0000005|1|29.97|1|smpte|5000"},
      {{"job-a", false, 3600.0, 29.97, false}, "3600|0|29.97|0|smpte|5000"},
      {{"job-a", false, 3600.01, 25.0, std::nullopt}, "3600.01|0|25|0|manual|5000"},
      {{"job-a", true, 3600.01, std::nullopt, std::nullopt}, "3600.01|1|25|0|manual|5000"},
  };
  // The steps build on each other. The first stores 3600.0000005, so returning to 3600.0 is a
  // change of half a microsecond and keeps smpte; 3600.01 is 0.01 s away and turns the source
  // manual, where it stays in the last step.
  for (const auto& s : steps) {
    ASSERT_TRUE(update(s.request).has_value());
    EXPECT_EQ(row(), s.row);
  }
  // A stored offset without a source, unchanged, and no offset at all: both become manual.
  exec("UPDATE jobs SET timecode_offset_seconds = 7, timecode_source = NULL WHERE id = 'job-a'");
  ASSERT_TRUE(update({"job-a", true, 7.0, std::nullopt, std::nullopt}).has_value());
  EXPECT_EQ(text("SELECT timecode_source FROM jobs WHERE id = 'job-a'"), "manual");
  exec("UPDATE jobs SET timecode_offset_seconds = NULL, timecode_source = 'bwf' WHERE id = 'job-a'");
  // An unset offset is not taken as 0: setting 0 counts as a change, or the source would still be
  // bwf.
  ASSERT_TRUE(update({"job-a", true, 0.0, std::nullopt, std::nullopt}).has_value());
  EXPECT_EQ(text("SELECT timecode_source FROM jobs WHERE id = 'job-a'"), "manual");
  // The same values again still stamp the row.
  ASSERT_TRUE(update({"job-a", true, 0.0, std::nullopt, std::nullopt}, 9000).has_value());
  // 9000 differs from the default 5000 of the earlier calls, so it can come only from this last
  // update.
  EXPECT_EQ(integer("SELECT updated_at FROM jobs WHERE id = 'job-a'"), 9000);
}

TEST_F(Timecode, CommandTakesCamelCaseKeysAndChecksRangesBeforeTheJob) {
  // The whole number 36 is accepted for the offset and stored as a real, hence 36.0 in the joined
  // text.
  EXPECT_EQ(ok("update_project_timecode",
               {{"request", {{"jobId", "job-a"}, {"enabled", true}, {"offsetSeconds", 36}, {"frameRate", 59.94},
                             {"dropFrame", true}}}}),
            Json(nullptr));
  EXPECT_EQ(text("SELECT timecode_offset_seconds || '|' || timecode_frame_rate || '|' || timecode_drop_frame || '|' || "
                 "timecode_source FROM jobs WHERE id = 'job-a'"),
            "36.0|59.94|1|manual");
  // A null frameRate counts as absent: the request gets as far as looking up the job.
  EXPECT_EQ(error("update_project_timecode",
                  {{"request", {{"jobId", "nope"}, {"enabled", true}, {"offsetSeconds", 1}, {"frameRate", nullptr}}}}),
            "job not found: nope");
  // Both the job and the offset are wrong here, and the offset's error wins, which shows the order
  // of the checks.
  EXPECT_EQ(error("update_project_timecode", {{"request", {{"jobId", "nope"}, {"enabled", true}, {"offsetSeconds", 86400}}}}),
            "timecode offset out of range: 86400");
  // snake_case keys are not this record's.
  EXPECT_NE(error("update_project_timecode", {{"request", {{"job_id", "job-a"}, {"enabled", true}, {"offset_seconds", 1}}}}),
            "");
}

}  // namespace
}  // namespace annotation_test

namespace annotation_test {
namespace {

// Needs no database, hence the plain TEST. Large and small values are written out without an
// exponent, so 1e21 is a 1 with 21 zeros and 1.5e-7 is 0.00000015, and negative zero keeps its
// sign.
TEST(TimecodeNumber, PlainDecimalWithTheFewestDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {86400.0, "86400"},  {-0.5, "-0.5"},       {0.0, "0"},         {-0.0, "-0"},
      {29.97, "29.97"},    {123.456, "123.456"}, {1e-9, "0.000000001"}, {1e21, "1" + std::string(21, '0')},
      {1e300, "1" + std::string(300, '0')},     {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(editing::format_timecode_number(value), want);
}

}  // namespace
}  // namespace annotation_test
