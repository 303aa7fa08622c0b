// The job context of language-model tasks read from a real library: segments, speakers, lines,
// name, folder and meeting notes; the segment digest and the transcript-digest key; the stored
// transcript digest.
#include "llm/job_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/llm_library.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;

// Each helper reads the database anew, so a test can change rows with SQL between two calls and
// compare the results.
class JobContext : public llm_test::LlmLibrary {
 protected:
  llm::JobLlmContext load(const std::string& job_id) {
    auto ctx = dbs().with([&](db::Conn& c) { return llm::load_job_llm_context(c, job_id); });
    EXPECT_TRUE(ctx.has_value()) << ctx.error();
    // After a failed load the test goes on with an empty context instead of dereferencing an
    // error.
    return ctx ? std::move(*ctx) : llm::JobLlmContext{};
  }
  std::string digest_hex(const std::string& job_id) { return llm::to_hex_string(load(job_id).segments_digest); }
  // Built from the rendered lines, which carry speaker names, whereas digest_hex reads the digest
  // made from the segment texts. A rename therefore changes this key and not that digest.
  std::string key(const std::string& job_id) {
    const auto ctx = load(job_id);
    return llm::transcript_digest_key(llm::render_transcript_lines(ctx.lines));
  }
};

TEST_F(JobContext, ReadsTheWholeJob) {
  add_folder("f1", "Clients");
  add_job("m1", "meeting", "f1");
  add_speaker("m1", "SPEAKER_01", "Bo");
  add_speaker("m1", "SPEAKER_00", "Anna");
  // Segments go in out of position order, and the speakers above out of key order, so a result in
  // insertion order fails the checks below.
  const auto second = add_segment("m1", 1, "SPEAKER_01", " Thanks. ");
  const auto first = add_segment("m1", 0, "SPEAKER_00", "Hello there");
  const auto third = add_segment("m1", 2, "SPEAKER_07", "Who am I?");
  exec("UPDATE segments SET edit_version = 3, edited = 2 WHERE id = " + std::to_string(second));
  exec("UPDATE segments SET start_seconds = 4, edited = 1 WHERE id = " + std::to_string(first));
  set_notes("m1", "\n  - budget first\n");

  const auto ctx = load("m1");
  EXPECT_EQ(ctx.job_id, "m1");
  EXPECT_EQ(ctx.job_name, "Job m1");
  EXPECT_EQ(ctx.folder_name, "Clients");
  EXPECT_EQ(ctx.meeting_notes, "\n  - budget first\n") << "notes are kept untrimmed";

  ASSERT_EQ(ctx.segments.size(), 3u);
  EXPECT_EQ(ctx.segments[0].id, first);
  EXPECT_DOUBLE_EQ(ctx.segments[0].start_seconds, 4.0) << "an integer time reads as a number";
  EXPECT_TRUE(ctx.segments[0].edited);
  EXPECT_FALSE(ctx.segments[1].edited) << "only an exact 1 marks an edit";
  // The lines keep the stored blanks, as in " Thanks. "; rendering trims them and puts the segment
  // id in front.
  const std::vector<llm::TranscriptLine> lines{
      {"Anna", "Hello there", first}, {"Bo", " Thanks. ", second}, {"SPEAKER_07", "Who am I?", third}};
  EXPECT_EQ(ctx.lines, lines) << "a key without a speakers row stands for itself";
  EXPECT_EQ(llm::render_transcript_lines(ctx.lines),
            (std::vector<std::string>{std::to_string(first) + " Anna: Hello there",
                                      std::to_string(second) + " Bo: Thanks.",
                                      std::to_string(third) + " SPEAKER_07: Who am I?"}));

  // SPEAKER_07 speaks in a segment but has no speakers row, so it is not listed here. The order is
  // by key, not by insertion.
  ASSERT_EQ(ctx.speakers.size(), 2u);
  EXPECT_EQ(ctx.speakers[0].speaker_key, "SPEAKER_00");
  const std::vector<std::pair<std::string, std::string>> names{{"SPEAKER_00", "Anna"}, {"SPEAKER_01", "Bo"}};
  EXPECT_EQ(ctx.speaker_names, names);
  EXPECT_EQ(ctx.segment_versions.at(second), 3);
  EXPECT_EQ(ctx.segment_versions.at(first), 0);
}

// Four ways to end up without notes: another origin despite real notes, notes of blanks only, no
// notes row, and an origin that differs from "meeting" only in case.
TEST_F(JobContext, NotesOnlyForMeetingJobsWithNonBlankNotes) {
  add_job("batch", "batch");
  set_notes("batch", "real notes");
  add_job("blank", "meeting");
  set_notes("blank", " \n\t\n ");
  add_job("none", "meeting");
  add_job("cased", "Meeting");
  set_notes("cased", "notes");
  for (const char* id : {"batch", "blank", "none", "cased"})
    EXPECT_EQ(load(id).meeting_notes, std::nullopt) << id;
}

TEST_F(JobContext, MissingJobOrFolderIsNoError) {
  const auto gone = load("no-such-job");
  // An unknown job id gives empty fields; an error would already have failed the test inside load.
  EXPECT_EQ(gone.job_name, "");
  EXPECT_FALSE(gone.folder_name.has_value());
  EXPECT_TRUE(gone.segments.empty() && gone.lines.empty() && gone.segment_versions.empty());
  // Without segments there is still a full digest of 64 hex digits, that of empty input.
  EXPECT_EQ(llm::to_hex_string(gone.segments_digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  add_job("m1", "meeting");
  exec("PRAGMA foreign_keys = OFF; UPDATE jobs SET folder_id = 'deleted' WHERE id = 'm1'; PRAGMA foreign_keys = ON;");
  const auto ctx = load("m1");
  EXPECT_EQ(ctx.job_name, "Job m1");
  EXPECT_FALSE(ctx.folder_name.has_value());
}

TEST_F(JobContext, SegmentDigestFollowsTextsAndOrderOnly) {
  add_job("m1");
  add_speaker("m1", "S0", "Anna");
  const auto a = add_segment("m1", 0, "S0", "a");
  const auto b = add_segment("m1", 1, "S0", "b");
  const std::string initial = digest_hex("m1");
  // The digest input is each text followed by a line feed, in position order.
  EXPECT_EQ(initial, "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");  // "a\nb\n"

  exec("UPDATE speakers SET display_name = 'Bea' WHERE job_id = 'm1'");
  exec("UPDATE segments SET start_seconds = 9, end_seconds = 10 WHERE id = " + std::to_string(a));
  EXPECT_EQ(digest_hex("m1"), initial) << "renaming and re-timing leave the words alone";

  // One statement swaps the two positions: a goes from 0 to 1 and b from 1 to 0, so the texts now
  // read b, a.
  exec(fmt::format("UPDATE segments SET position = CASE id WHEN {} THEN 1 ELSE 0 END WHERE job_id = 'm1'", a));
  EXPECT_NE(digest_hex("m1"), initial) << "reordering changes it";
  (void)b;
}

TEST_F(JobContext, TranscriptDigestKeyFollowsSpeakerNames) {
  add_job("m1");
  add_speaker("m1", "S0", "Anna");
  add_segment("m1", 0, "S0", "Budget is fine.");
  const std::string before = key("m1");
  exec("UPDATE speakers SET display_name = 'Bea' WHERE job_id = 'm1'");
  EXPECT_NE(key("m1"), before) << "a condensation names speakers, so a rename must make it stale";
  exec("UPDATE speakers SET display_name = 'Anna' WHERE job_id = 'm1'");
  // Restoring the name restores the key, so it depends on the content alone and not on how often
  // or when rows changed.
  EXPECT_EQ(key("m1"), before);
  exec("UPDATE segments SET text = 'Budget is tight.' WHERE job_id = 'm1'");
  EXPECT_NE(key("m1"), before);
}

TEST_F(JobContext, StoredTranscriptDigestReadAndWrite) {
  add_job("m1");
  // A failed read also comes back as nullopt, which looks like "no digest stored"; the EXPECT
  // inside tells the two apart.
  auto get = [&](const std::string& id) {
    auto r = dbs().with([&](db::Conn& c) { return llm::get_transcript_digest(c, id); });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(get("m1"), std::nullopt);
  exec("UPDATE jobs SET transcript_digest_md = 'only text' WHERE id = 'm1'");
  EXPECT_EQ(get("m1"), std::nullopt) << "both columns are needed";
  EXPECT_EQ(get("no-such-job"), std::nullopt);

  // An old, known time makes the new stamp visible: set_transcript_digest must also move
  // updated_at away from 5.
  exec("UPDATE jobs SET updated_at = 5 WHERE id = 'm1'");
  auto set = dbs().with([&](db::Conn& c) { return llm::set_transcript_digest(c, "m1", "condensed", "abc123"); });
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(get("m1"), (std::pair<std::string, std::string>{"condensed", "abc123"}));
  EXPECT_NE(text("SELECT updated_at FROM jobs WHERE id = 'm1'"), "5");

  // Reading the digest of an unknown job gives nullopt, but writing one is an error, so a lost
  // write does not pass unnoticed.
  auto missing = dbs().with([&](db::Conn& c) { return llm::set_transcript_digest(c, "nope", "x", "y"); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "job not found: nope");
}

TEST(HexString, UsesTheGivenAlphabet) {
  // 00 shows that each byte keeps both digits; 9f and a0 sit on either side of the step from digit
  // to letter in the high half.
  const std::uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(llm::to_hex_string(bytes), "009fa0ff");
  EXPECT_EQ(llm::to_hex_string(bytes, "0123456789ABCDEF"), "009FA0FF");
}

}  // namespace
