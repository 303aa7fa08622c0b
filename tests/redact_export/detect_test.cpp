// Detection over a job's segments: the overlap sweep of the pattern spans, rows stored with their
// segment's version, repeated runs adding nothing, and the bulk command's progress and errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "redact_export/detect.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace re = talvora_offline_lib::redact_export;
using Json = nlohmann::ordered_json;

// The result has one entry per input text, in input order, so texts without matches, the empty one
// included, still hold an empty list at their index. The size checks are ASSERTs because the lines
// after them index into the vectors.
TEST(DetectPiiSpans, SweepKeepsOneSpanPerStretch) {
  const auto spans = re::detect_pii_spans({"id 123-45-6789 and jo@ex.com", "nothing here", ""});
  ASSERT_EQ(spans.size(), 3u);
  ASSERT_EQ(spans[0].size(), 2u);
  // Offsets are zero-based with an exclusive end: "id " fills 0 to 2, and the 11 characters of
  // 123-45-6789 run from 3 up to 14.
  EXPECT_EQ(spans[0][0], (re::PiiSpan{"phone", 3, 14, 1.0f}));  // phone and ssn over the same digits: phone first
  EXPECT_EQ(spans[0][1].kind, "email");
  EXPECT_TRUE(spans[1].empty());
  EXPECT_TRUE(spans[2].empty());
}

class Detect : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    for (const char* id : {"a", "blank"}) {
      exec(std::string("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, "
                       "model_id, status, created_at, updated_at) VALUES ('") +
           id + "', 'N', '/a.wav', 'en', 0, 1, 'm', 'done', 1, 1)");
    }
    // Job a yields two spans, one email and one phone number, both in its first segment; the
    // second segment matches nothing.
    std::vector<db::Segment> a = {{"S", "Mail jo@ex.com or call (555) 123-4567.", {}, "local", 0.0, 10.0},
                                  {"S", "Nothing.", {}, "local", 10.0, 12.0}};
    std::vector<db::Segment> blank = {{"S", "   ", {}, "local", 0.0, 1.0}};
    ASSERT_TRUE(app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "a", a); }));
    ASSERT_TRUE(app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "blank", blank); }));
    exec("UPDATE segments SET edit_version = 4 WHERE job_id = 'a'");
  }
};

TEST_F(Detect, StoresNewSpansOnceAndMarksTheJob) {
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}}), (Json{{"inserted", 2}, {"total", 2}}));
  // The second run finds the same two spans, so inserted drops to 0 while total still counts the
  // stored rows.
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}}), (Json{{"inserted", 0}, {"total", 2}}));
  // SQLite's substr counts from 1, hence start_char + 1; the exclusive end makes end_char -
  // start_char the length.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions r JOIN segments s ON s.id = r.segment_id WHERE "
                    "r.covered_text = substr(s.text, r.start_char + 1, r.end_char - r.start_char) AND "
                    "r.user_confirmed = 0"),
            2);
  // A row that no longer lined up (its covered text lost) lines up again when detection finds it
  // at the same place in the same text.
  exec("UPDATE redactions SET covered_text = NULL");
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}}), (Json{{"inserted", 0}, {"total", 2}}));
  // A NULL covered_text never compares equal, so a count of 2 shows that the run filled both
  // existing rows again, although it reported nothing inserted.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions r JOIN segments s ON s.id = r.segment_id WHERE "
                    "r.covered_text = substr(s.text, r.start_char + 1, r.end_char - r.start_char)"),
            2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE redaction_scanned_at IS NOT NULL"), 1);
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "blank"}}}}), (Json{{"inserted", 0}, {"total", 0}}));
  // A job without any spans is still marked as scanned, which raises the count from 1 to 2.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE redaction_scanned_at IS NOT NULL"), 2);
  EXPECT_EQ(error("detect_redactions", {{"request", {{"job_id", "nope"}}}}), "job not found: nope");
}

TEST_F(Detect, BulkReportsProgressAndErrorsPerJob) {
  // Drains events queued earlier, so the count below covers the bulk command alone.
  app_->events().take();
  Json r = ok("bulk_detect_redactions", {{"request", {{"job_ids", {"a", "nope", "blank", "a"}}}}});
  // The unknown id is reported without stopping the jobs after it, and the repeated "a" adds
  // nothing to the total.
  EXPECT_EQ(r, (Json{{"total_inserted", 2}, {"errors", {{{"job_id", "nope"}, {"message", "job not found: nope"}}}}}));
  std::vector<Json> progress;
  for (const auto& e : app_->events().take()) {
    if (e.name == "transcription-event") progress.push_back(Json::parse(e.payload_json));
  }
  ASSERT_EQ(progress.size(), 5u);
  // Four ids give steps of 25: 0, 25, 50 and 75. The failing and the repeated id each take a step
  // too.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(progress[static_cast<std::size_t>(i)]["percent"], i * 25.0);
  // Comparing the whole object also fixes its keys and, with ordered_json, their order.
  EXPECT_EQ(progress[4], (Json{{"event", "progress"}, {"stage", "redact-detect"}, {"percent", 100.0}}));
}

}  // namespace
