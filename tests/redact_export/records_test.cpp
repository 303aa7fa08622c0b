// The redaction rows: times from words or interpolated, repeated detection adding only new spans,
// the scan mark, and confirming and rejecting through the command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "db/segments.hpp"
#include "redact_export/records.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace re = talvora_offline_lib::redact_export;
using Json = nlohmann::ordered_json;

// Starts the app on an empty data directory, seeds one finished job with one segment, then feeds
// hand-made detections to the insert function and reads the stored rows back. Confirming and
// rejecting go through the command table instead, so those tests also cover argument parsing and
// error texts.
class RedactionRecords : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    // The second job has to exist: later a redaction of 'j' is addressed through 'other', and the
    // refusal must come from the mismatched pair, not from an unknown job.
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES ('j', 'J', '/a.wav', 'en', 0, 1, 'm', 'done', 1, 1), "
         "('other', 'O', '/b.wav', 'en', 0, 1, 'm', 'done', 1, 1)");
    // 100 characters over 10 seconds make each character worth 0.1 s, which keeps interpolated
    // times easy to work out.
    std::vector<db::Segment> segs = {{"S", std::string(100, 'x'), {}, "local", 10.0, 20.0}};
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "j", segs); });
    ASSERT_TRUE(r) << r.error();
    seg_ = integer("SELECT id FROM segments WHERE job_id = 'j'");
  }

  // Returns how many rows were added, which can be fewer than the spans passed in.
  tl::Result<std::int64_t> insert(const std::vector<re::DetectedSegment>& segs) {
    return app_->state().db->with([&](db::Conn& c) { return re::insert_redactions(c, "j", segs); });
  }

  // Tests index into this list, so they rely on the span inserted first coming back first.
  std::vector<db::RedactionRow> rows() {
    return app_->state().db->with([&](db::Conn& c) { return db::list_redactions(c, "j"); }).value();
  }

  std::int64_t seg_ = 0;
};

TEST_F(RedactionRecords, TimesFromWordsOrInterpolated) {
  // Offsets 6 to 12 cover "nna Be", cutting into two words. The times widen to the whole words,
  // 1.25 s to 2.0 s; interpolating over the 3 s segment would start near 1286 ms instead.
  re::DetectedSegment by_words{seg_, "call Anna Berg", 0.0, 3.0,
                               {{"call", 0.5, 1.0, {}}, {"Anna", 1.25, 1.5, {}}, {"Berg", 1.75, 2.0, {}}},
                               {{"person", 6, 12, 0.85f}}, 0};
  // Without words, 25/100 and 50/100 of the 10 s give 12.5 s and 15 s. The phone span 7 to 7 is
  // empty and adds no row.
  re::DetectedSegment interpolated{seg_, std::string(100, 'x'), 10.0, 20.0, {}, {{"email", 25, 50, 1.0f}, {"phone", 7, 7, 1.0f}}, 0};
  // A segment of zero length gives no time range to place a span in, so this one is dropped too.
  re::DetectedSegment untimed{seg_, "abc", 5.0, 5.0, {}, {{"ssn", 0, 2, 1.0f}}, 0};
  EXPECT_EQ(insert({by_words, interpolated, untimed}).value(), 2);
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start_ms, 1250);
  EXPECT_EQ(got[0].end_ms, 2000);
  EXPECT_EQ(got[1].start_ms, 12500);
  EXPECT_EQ(got[1].end_ms, 15000);
}

TEST_F(RedactionRecords, RepeatedDetectionAddsOnlyNewSpans) {
  // The same span twice within one call must also collapse to a single row.
  re::DetectedSegment seg{seg_, std::string(100, 'x'), 10.0, 20.0, {}, {{"email", 25, 50, 1.0f}, {"email", 25, 50, 1.0f}}, 3};
  EXPECT_EQ(insert({seg}).value(), 1);
  ok("confirm_redaction", {{"request", {{"redaction_id", rows()[0].id}, {"job_id", "j"}}}});
  seg.spans.push_back({"phone", 25, 50, 1.0f});  // same bounds, other type
  seg.spans.push_back({"email", 26, 50, 1.0f});  // overlapping bounds
  // Four spans go in, but both copies of the confirmed email match the stored row; type and exact
  // bounds together decide what is new.
  EXPECT_EQ(insert({seg}).value(), 2);
  const auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  // Detecting again must not reset a person's confirmation.
  EXPECT_TRUE(got[0].user_confirmed);
  // Each row keeps the characters it was found over.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions WHERE covered_text = '" + std::string(25, 'x') + "'"), 2);
  // The end offset is exclusive: 26 to 50 covers 24 characters, 25 to 50 covers 25.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions WHERE covered_text = '" + std::string(24, 'x') + "'"), 1);
}

TEST_F(RedactionRecords, ConfirmRejectAndScanMark) {
  insert({{seg_, std::string(100, 'x'), 10.0, 20.0, {}, {{"email", 25, 50, 1.0f}}, 0}}).value();
  const std::int64_t id = rows()[0].id;
  const std::string sid = std::to_string(id);
  EXPECT_EQ(error("confirm_redaction", {{"request", {{"redaction_id", id}, {"job_id", "other"}}}}),
            "confirm_redaction: no row for id=" + sid + " job_id=other");
  EXPECT_EQ(error("reject_redaction", {{"request", {{"redaction_id", id}, {"job_id", "other"}}}}),
            "reject_redaction: no row for id=" + sid + " job_id=other");
  // Neither refused command may have changed or removed the row.
  EXPECT_FALSE(rows()[0].user_confirmed);
  ok("confirm_redaction", {{"request", {{"redaction_id", id}, {"job_id", "j"}}}});
  // Confirming twice succeeds, and a confirmed row can still be rejected, which removes it from
  // the list.
  ok("confirm_redaction", {{"request", {{"redaction_id", id}, {"job_id", "j"}}}});
  ok("reject_redaction", {{"request", {{"redaction_id", id}, {"job_id", "j"}}}});
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(error("confirm_redaction", {{"request", {{"redaction_id", "1"}, {"job_id", "j"}}}}), "");

  auto mark = [&](const std::string& job) {
    return app_->state().db->with([&](db::Conn& c) { return re::mark_redaction_scanned(c, job); });
  };
  EXPECT_TRUE(mark("j"));
  EXPECT_EQ(integer("SELECT redaction_scanned_at > 0 FROM jobs WHERE id = 'j'"), 1);
  // An unknown job is reported as an error instead of passing as an update that touched no rows.
  EXPECT_EQ(mark("nope").error(), "job not found: nope");
}

}  // namespace
