// The four segment edits through the application's command table: argument keys, decoding of the
// request and the JSON answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/migrations.hpp"
#include "editing/edit_version_check.hpp"
#include "editing_fixture.hpp"
#include "support/app_harness.hpp"

namespace editing_test {
namespace {

namespace fs = std::filesystem;

// Each test drives real edits through the command table and then checks the stored rows with SQL,
// so both the JSON answers and their effect on the library are covered. The fixture puts a copy of
// the template library where the app will look for it, which lets every test start from the same
// transcript and change it freely.
class SegmentCommands : public talvora_test::CommandHarness {
 protected:
  // The copy has to come before start_app, so that the app opens a library that already holds the
  // 'talk' job. The null check must stop the set-up, because the next line dereferences the
  // pointer.
  void SetUp() override {
    const fs::path* from = template_dir();
    ASSERT_NE(from, nullptr);
    fs::copy_file(*from / std::string(db::kLibraryFileName), dir_ / std::string(db::kLibraryFileName));
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
  }
  // Ids are looked up by position at the moment of use, since an edit that adds or removes a
  // segment shifts the ones behind it.
  std::int64_t talk_id(int position) {
    return integer("SELECT id FROM segments WHERE job_id = 'talk' AND position = " + std::to_string(position));
  }
};

// The four edits build on each other and their order matters: the first segment's counter goes 0,
// 1, 2, 3, 4, one step per edit.
TEST_F(SegmentCommands, EachEditAnswersItsCounters) {
  const auto signatures = app_->state().commands->signatures();
  for (const char* name : {"update_segment", "split_segment", "merge_segments", "delete_across_segments"})
    EXPECT_EQ(signatures.at(name), std::vector<std::string>{"request"}) << name;

  const std::int64_t first = talk_id(0);
  EXPECT_EQ(ok("update_segment", {{"request",
                                   {{"job_id", "talk"},
                                    {"segment_id", first},
                                    {"text", "Good morning, everyone."},
                                    {"words_json", "[]"},
                                    {"expected_edit_version", 0}}}}),
            Json({{"edit_version", 1}}));

  // The left half keeps the old id and its counter moves from 1 to 2, while the right half is a
  // new row starting at 1. The end time 1 is sent as a JSON integer to show that seconds need no
  // decimal point.
  const Json split = ok("split_segment", {{"request",
                                           {{"job_id", "talk"},
                                            {"left_id", first},
                                            {"left_text", "Good morning,"},
                                            {"left_words_json", "[]"},
                                            {"left_end_seconds", 1},
                                            {"right_text", " everyone."},
                                            {"right_words_json", "[]"},
                                            {"right_start_seconds", 1.5},
                                            {"right_end_seconds", 2.0},
                                            {"right_speaker_key", "SPEAKER_00"}}}});
  const std::int64_t right = talk_id(1);
  EXPECT_EQ(split, Json({{"right_id", right}, {"left_edit_version", 2}, {"right_edit_version", 1}}));

  // The left text "Good morning," has 13 characters. The joiner is 0 long because the right text
  // brings its own leading space: 13 + 10 gives the 23 characters of the merged text.
  EXPECT_EQ(ok("merge_segments", {{"request",
                                   {{"job_id", "talk"},
                                    {"left_id", first},
                                    {"right_id", right},
                                    {"merged_text", "Good morning, everyone."},
                                    {"merged_words_json", "[]"},
                                    {"merged_end_seconds", 2.0},
                                    {"left_text_len", 13},
                                    {"joiner_len", 0}}}}),
            Json({{"edit_version", 3}}));

  // After the merge, position 1 is again the segment that originally followed the first one, so
  // this removes a stored row and not the half made by the split.
  EXPECT_EQ(ok("delete_across_segments", {{"request",
                                           {{"job_id", "talk"},
                                            {"head_id", first},
                                            {"removed_ids", {talk_id(1)}},
                                            {"merged_text", "Good morning, here today."},
                                            {"merged_words_json", "[]"},
                                            {"merged_end_seconds", 4}}}}),
            Json({{"edit_version", 4}}));
  // Five stored segments become six with the split, five with the merge and four with this
  // deletion.
  EXPECT_EQ(integer("SELECT count(*) FROM segments WHERE job_id = 'talk'"), 4);
}

TEST_F(SegmentCommands, RequestsThatDoNotDecodeOrAreStaleAreRefused) {
  const std::int64_t first = talk_id(0);
  const std::string missing = error("update_segment", {{"request", {{"job_id", "talk"}, {"segment_id", first}}}});
  EXPECT_NE(missing.find("missing field `text`"), std::string::npos) << missing;
  // A fractional id must be refused while decoding; rounding it to 1 would aim the merge at a real
  // row.
  const std::string fraction =
      error("merge_segments", {{"request",
                                {{"job_id", "talk"},
                                 {"left_id", 1.5},
                                 {"right_id", 2},
                                 {"merged_text", ""},
                                 {"merged_words_json", "[]"},
                                 {"merged_end_seconds", 0}}}});
  EXPECT_NE(fraction.find("floating point `1.5`"), std::string::npos) << fraction;
  // This request decodes, so it reaches the version check: it expects 3 while the stored counter
  // is still 0.
  EXPECT_EQ(error("update_segment", {{"request",
                                      {{"job_id", "talk"},
                                       {"segment_id", first},
                                       {"text", "x"},
                                       {"words_json", "[]"},
                                       {"expected_edit_version", 3}}}}),
            talvora_offline_lib::editing::kChangedElsewhere);
  EXPECT_EQ(integer("SELECT edit_version FROM segments WHERE id = " + std::to_string(first)), 0);
}

// Rows stored before offsets were checked reach the editor inside their segment's text.
TEST_F(SegmentCommands, GetJobDrawsStoredHighlightsInsideTheirText) {
  const std::int64_t party = talk_id(1);  // 34 UTF-16 units
  // Direct inserts go round the checks that update_segment makes on offsets, which is the only way
  // to get such ranges into the table here.
  for (const char* range : {"-5, 4", "30, 90", "20, 10"})
    exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('talk', " +
         std::to_string(party) + ", " + range + ", '#fef08a')");
  const Json job = ok("get_job", {{"jobId", "talk"}});
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& h : job["highlights"]) ranges.emplace_back(h["start_char"], h["end_char"]);
  // -5 is raised to 0 and 90 is cut to 34. The range 20 to 10 becomes the empty range 20 to 20,
  // its end lifted to its start. The comparison also fixes the order: by start, not by insertion.
  EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {20, 20}, {30, 34}}));
}

}  // namespace
}  // namespace editing_test
