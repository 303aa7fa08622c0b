// Speaker edits on a stored two-speaker transcript: add, rename, a segment's speaker, merge with
// its transaction and version checks, and pruning of unused speakers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "editing/annotation_fixture.hpp"
#include "editing/speakers.hpp"

namespace annotation_test {
namespace {

namespace editing = talvora_offline_lib::editing;
using testing::HasSubstr;

// Speaker commands are sent through the application, and the speaker and segment rows are then
// read back as short text lines, so one comparison covers the key, the name or counters and the
// order. Most tests work on job-a and look at job-b, which uses the same speaker keys, to show
// that an edit stays within its job. Merging is also called directly on a connection, to see what
// a failed transaction leaves behind.
class Speakers : public AnnotationApp {
 protected:
  // key|name|colour of the job's speakers, by key.
  std::vector<std::string> speakers(const std::string& job = "job-a") {
    // A missing colour is written out as NULL, which keeps it apart from an empty text. Keys sort
    // by bytes: digits before capitals, capitals before small letters.
    return rows(fmt::format(
        "SELECT speaker_key, display_name, IFNULL(color, 'NULL') FROM speakers WHERE job_id = '{}' ORDER BY 1", job));
  }
  // key|edited|edit_version of the job's segments, by position.
  std::vector<std::string> segments(const std::string& job = "job-a") {
    return rows(fmt::format(
        "SELECT speaker_key, edited, edit_version FROM segments WHERE job_id = '{}' ORDER BY position", job));
  }
  // Fills in job-a unless the test names another job, and wraps the fields under the key the
  // commands expect. The argument must be a JSON object, because value() throws on anything else;
  // a test without fields passes an empty object.
  Json request(Json fields) {
    fields["job_id"] = fields.value("job_id", "job-a");
    return {{"request", fields}};
  }
};

// Names are kept as typed, including an empty one and outer spaces. Keys are case-sensitive, so
// SPEAKER_02 and speaker_02 can stand side by side in one job.
TEST_F(Speakers, AddStoresTextAsGivenAndRefusesATakenKeyOrMissingJob) {
  EXPECT_EQ(ok("add_speaker", request({{"speaker_key", "SPEAKER_02"}, {"display_name", ""}})), Json(nullptr));
  ok("add_speaker", request({{"speaker_key", "speaker_02"}, {"display_name", " Ann "}, {"color", nullptr}}));
  // Invisible and reordering characters are not part of a name.
  ok("add_speaker",
     request({{"speaker_key", "SPEAKER_ME"}, {"display_name", "\u200FY\u200Bo\u202Eu"}, {"color", "#123"}}));
  // The third name was sent with three invisible characters and is stored as plain "You". A colour
  // that was left out and one sent as null both end up as NULL.
  EXPECT_EQ(speakers(), (std::vector<std::string>{"SPEAKER_00|Speaker 1|NULL", "SPEAKER_01|Speaker 2|NULL",
                                                  "SPEAKER_02||NULL", "SPEAKER_ME|You|#123", "speaker_02| Ann |NULL"}));

  EXPECT_EQ(error("add_speaker", request({{"speaker_key", "SPEAKER_00"}, {"display_name", "Other"}, {"color", "red"}})),
            "add speaker SPEAKER_00: UNIQUE constraint failed: speakers.job_id, speakers.speaker_key");
  // The refused insert must not have replaced the name or colour of the existing row.
  EXPECT_EQ(speakers()[0], "SPEAKER_00|Speaker 1|NULL");
  EXPECT_EQ(error("add_speaker", request({{"job_id", "nope"}, {"speaker_key", "S"}, {"display_name", "S"}})),
            "add speaker S: FOREIGN KEY constraint failed");
}

TEST_F(Speakers, RenameRelabelsWithoutMarkingSegmentsEdited) {
  // The same name again still finds the row; a right-to-left mark is not part of it.
  for (const char* name : {"Obi-Wan", "Obi-Wan\u200F"}) {
    // The second name becomes the first once its mark is dropped, so the update changes no value.
    // It still counts as a success, because the row was matched.
    EXPECT_EQ(ok("rename_speaker", request({{"speaker_key", "SPEAKER_01"}, {"display_name", name}})), Json(nullptr));
  }
  EXPECT_EQ(speakers()[1], "SPEAKER_01|Obi-Wan|NULL");
  // The name lives in the speaker row only; segments refer to it by key, so neither their edited
  // flag nor their version moves.
  EXPECT_EQ(segments()[1], "SPEAKER_01|0|0");
  EXPECT_EQ(error("rename_speaker", request({{"speaker_key", "speaker_01"}, {"display_name", "x"}})),
            "rename_speaker: no row for job_id=job-a speaker_key=speaker_01");
  EXPECT_EQ(speakers("job-b")[1], "SPEAKER_01|Speaker 2|NULL");
}

// The cases run in order on one segment and each relies on the version the one before it left: 1,
// 2, 3, and then a refusal because the last request still expects 2.
TEST_F(Speakers, SegmentSpeakerChangeBumpsTheCounterEveryTime) {
  const auto seg = a_segments_[0];
  struct Case {
    std::string key;
    Json expected_version;  // null: not sent
    std::string answer;     // JSON result or error text
  };
  const std::vector<Case> cases = {
      {"SPEAKER_00", nullptr, R"({"edit_version":1})"},  // its own key still counts as an edit
      {"SPEAKER_07", nullptr, R"({"edit_version":2})"},  // a key without a speaker row
      {"SPEAKER_01", 2, R"({"edit_version":3})"},
      {"SPEAKER_00", 2,
       fmt::format("Segment {} was changed since it was loaded (edit version 3, expected 2). Reload the transcript "
                   "and try again.",
                   seg)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json fields = {{"segment_id", seg}, {"speaker_key", c.key}};
    // A null in the table leaves the field out of the request altogether, which is how a caller
    // asks for no version check.
    if (!c.expected_version.is_null()) fields["expected_edit_version"] = c.expected_version;
    // Answers and errors are both turned into text, so that one column of the table can hold
    // either.
    EXPECT_EQ(talvora_test::answer_text(call("update_segment_speaker", request(fields))), c.answer);
  }
  // The key comes from the third case and the version is still 3, so the refused fourth case wrote
  // nothing.
  EXPECT_EQ(segments()[0], "SPEAKER_01|1|3");

  // A segment of another job, or a fractional id, changes nothing.
  EXPECT_EQ(error("update_segment_speaker", request({{"segment_id", b_segments_[0]}, {"speaker_key", "X"}})),
            fmt::format("update_segment_speaker: no row for job_id=job-a segment_id={}", b_segments_[0]));
  EXPECT_THAT(error("update_segment_speaker", request({{"segment_id", 1.5}, {"speaker_key", "X"}})),
              HasSubstr("invalid args `request`"));
  EXPECT_EQ(segments("job-b")[0], "SPEAKER_00|0|0");
}

// Segments 1 and 3 carry the source key. Both move to the destination and count as edited, while
// the two that already had that key keep version 0.
TEST_F(Speakers, MergeMovesEverySegmentAndDropsTheSource) {
  // A different starting version shows that each row's own counter is raised by one: 5 becomes 6
  // and 0 becomes 1, not one shared value for all.
  exec(fmt::format("UPDATE segments SET edit_version = 5, edited = 1 WHERE id = {}", a_segments_[1]));
  EXPECT_EQ(ok("merge_speakers", request({{"src_speaker_key", "SPEAKER_01"}, {"dst_speaker_key", "SPEAKER_00"}})),
            Json::parse(R"({"updated_segments":2})"));
  EXPECT_EQ(segments(), (std::vector<std::string>{"SPEAKER_00|0|0", "SPEAKER_00|1|6", "SPEAKER_00|0|0",
                                                  "SPEAKER_00|1|1"}));
  EXPECT_EQ(speakers(), (std::vector<std::string>{"SPEAKER_00|Speaker 1|NULL"}));
  EXPECT_EQ(segments("job-b")[1], "SPEAKER_01|0|0");

  // A source no segment uses: nothing moved, its row still goes.
  ok("add_speaker", request({{"speaker_key", "SPEAKER_05"}, {"display_name", "Idle"}}));
  EXPECT_EQ(ok("merge_speakers", request({{"src_speaker_key", "SPEAKER_05"}, {"dst_speaker_key", "SPEAKER_00"}})),
            Json::parse(R"({"updated_segments":0})"));
  EXPECT_EQ(speakers().size(), 1u);
}

// The cases cover equal keys, keys missing from the job and versions that do not match. Each is
// compared with the rows as they were before the first case.
TEST_F(Speakers, RefusedMergesChangeNothing) {
  // Gives job-b a speaker that job-a lacks, so that a lookup by key alone, without the job, would
  // wrongly find it.
  exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('job-b', 'ONLY_B', 'b')");
  const auto seg = a_segments_[1];
  struct Case {
    std::string src, dst;
    Json expected;  // expected_edit_versions, or null
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SPEAKER_01", "SPEAKER_01", nullptr, "merge_speakers: src and dst are the same (SPEAKER_01)"},
      {"speaker_01", "SPEAKER_01", nullptr, "merge_speakers: src speaker_key=speaker_01 not found in job_id=job-a"},
      {"ONLY_B", "SPEAKER_00", nullptr, "merge_speakers: src speaker_key=ONLY_B not found in job_id=job-a"},
      {"SPEAKER_01", "SPEAKER_09", nullptr, "merge_speakers: dst speaker_key=SPEAKER_09 not found in job_id=job-a"},
      {"SPEAKER_01", "SPEAKER_00", Json::parse(fmt::format(R"([{{"segment_id":{},"edit_version":4}}])", seg)),
       fmt::format("Segment {} was changed since it was loaded (edit version 0, expected 4). Reload the transcript "
                   "and try again.",
                   seg)},
      {"SPEAKER_01", "SPEAKER_00", Json::parse(R"([{"segment_id":888888,"edit_version":0}])"),
       "Segment 888888 is no longer in this transcript. Reload the transcript and try again."},
  };
  // A destination key that segments carry without a speaker row is still refused.
  exec(fmt::format("UPDATE segments SET speaker_key = 'SPEAKER_09' WHERE id = {}", a_segments_[3]));
  // Read after the update above, which itself changes a segment and would otherwise look like the
  // effect of a refused merge.
  const auto segments_before = segments();
  const auto speakers_before = speakers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    Json fields = {{"src_speaker_key", c.src}, {"dst_speaker_key", c.dst}};
    if (!c.expected.is_null()) fields["expected_edit_versions"] = c.expected;
    EXPECT_EQ(error("merge_speakers", request(fields)), c.error);
    EXPECT_EQ(segments(), segments_before);
    EXPECT_EQ(speakers(), speakers_before);
  }
  // With versions that match, the same merge goes through.
  EXPECT_EQ(ok("merge_speakers",
               request({{"src_speaker_key", "SPEAKER_01"},
                        {"dst_speaker_key", "SPEAKER_00"},
                        {"expected_edit_versions",
                         Json::parse(fmt::format(R"([{{"segment_id":{},"edit_version":0}}])", seg))}})),
            Json::parse(R"({"updated_segments":1})"));
}

TEST_F(Speakers, MergeWhoseSegmentUpdateFailsRollsBack) {
  // The trigger aborts any change of a segment's speaker key, which makes the merge fail after its
  // checks have passed.
  exec("CREATE TRIGGER refuse_speaker_change BEFORE UPDATE OF speaker_key ON segments "
       "BEGIN SELECT RAISE(ABORT, 'segments are read-only'); END");
  const auto segments_before = segments();
  auto r = with_conn([](db::Conn& c) { return editing::merge_speakers(c, "job-a", "SPEAKER_01", "SPEAKER_00"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "reassign segments SPEAKER_01 → SPEAKER_00: segments are read-only");
  EXPECT_EQ(segments(), segments_before);
  // The source speaker must survive as well: if its row were gone while segments still carried its
  // key, their name would be lost.
  EXPECT_EQ(speakers().size(), 2u);
  // The connection is back outside any transaction.
  EXPECT_TRUE(with_conn([](db::Conn& c) -> tl::Result<bool> { return c.autocommit(); }).value());
}

// A speaker counts as used only if a segment of the same job carries its key, and pruning one job
// leaves the speakers of the others alone.
TEST_F(Speakers, PruneDropsOnlyRowsNoSegmentOfTheJobUses) {
  ok("add_speaker", request({{"speaker_key", "SPEAKER_02"}, {"display_name", "New"}}));
  // A key that only another job's segments carry does not keep the row.
  exec(fmt::format("UPDATE segments SET speaker_key = 'SPEAKER_02' WHERE id = {}", b_segments_[0]));
  // Only SPEAKER_02 goes, although a segment of job-b now carries that key.
  EXPECT_EQ(ok("prune_orphan_speakers", request(Json::object())), Json::parse(R"({"removed":1})"));
  EXPECT_EQ(speakers().size(), 2u);

  exec("DELETE FROM segments WHERE job_id = 'job-b'");
  // With all its segments deleted, job-b has no used speaker left, so both rows go and the job
  // ends up with none.
  EXPECT_EQ(ok("prune_orphan_speakers", request({{"job_id", "job-b"}})), Json::parse(R"({"removed":2})"));
  // An unknown job is not an error: no row matches, so the count is 0.
  EXPECT_EQ(ok("prune_orphan_speakers", request({{"job_id", "no-such-job"}})), Json::parse(R"({"removed":0})"));
  EXPECT_EQ(speakers().size(), 2u);
}

}  // namespace
}  // namespace annotation_test
