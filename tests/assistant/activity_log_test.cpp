// The activity log: its line format, the caps on what an entry carries, the file's mode and the trim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "assistant/activity_log.hpp"
#include "support/test_support.hpp"

namespace {

namespace a = talvora_offline_lib::assistant;
using talvora_test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(ActivityEntry, MembersInOrderAndOptionalOnesLeftOut) {
  a::ToolOutcome plain = a::refused_outcome("n\u00e9e", std::nullopt);
  a::ActivityEntry e = a::new_activity_entry("claude", "tra\nnscribe", plain);
  e.at_ms = 7;
  EXPECT_EQ(a::serialize_activity_entry(e),
            R"({"at_ms":7,"client":"claude","tool":"transcribe","status":"refused","job_ids":[],"chars":3})");

  a::ToolOutcome edited = a::ok_outcome("", {"j1"}, "why");
  edited.edits = {{4, "a", "b", "sub_low", "applied", std::nullopt}, {5, "c", "d", "", "held", "audio_old"}};
  e = a::new_activity_entry("c", std::string(60, 'x'), edited);
  e.at_ms = 1;
  EXPECT_EQ(a::serialize_activity_entry(e),
            R"({"at_ms":1,"client":"c","tool":")" + std::string(40, 'x') +
                R"(","status":"ok","job_ids":["j1"],"chars":0,"note":"why","edits":[{"segment_id":4,"old":"a","new":"b","class":"sub_low","outcome":"applied"},{"segment_id":5,"old":"c","new":"d","class":"","outcome":"held","reason":"audio_old"}]})");
}

TEST(ActivityEntry, AfterMeetingCommandRun) {
  a::ActivityEntry e = a::after_meeting_activity_entry(false, "exit status 2");
  e.at_ms = 3;
  EXPECT_EQ(a::serialize_activity_entry(e),
            R"({"at_ms":3,"client":"morvane","tool":"after_meeting_command","status":"error","job_ids":[],"chars":0,"note":"exit status 2"})");
}

// An entry built from 10 MiB of edit text and note stays a small line.
TEST(ActivityEntry, OversizedTextsAreCapped) {
  const std::string huge(10 << 20, 'w');
  a::ToolOutcome o = a::ok_outcome(huge, {}, huge);
  o.edits.push_back({0, huge, huge, huge, huge, huge});
  const std::string long_text(1000, 'e');
  for (int i = 1; i < 300; ++i) o.edits.push_back({i, long_text, long_text, "sub_low", "applied", std::nullopt});
  const a::ActivityEntry e = a::new_activity_entry(huge, huge, o);
  const std::string line = a::serialize_activity_entry(e);
  EXPECT_LT(line.size(), 100000u);
  EXPECT_EQ(e.chars, huge.size());
  EXPECT_EQ(e.client.size(), a::kClientChars);
  ASSERT_TRUE(e.note);
  EXPECT_NE(e.note->find("more edit(s) not logged"), std::string::npos);
  EXPECT_FALSE(e.edits.empty());
  EXPECT_EQ(e.edits.front().old_text.size(), a::kEditTextChars);
}

TEST(ActivityLog, AppendsOneLinePerCallInAPrivateFile) {
  TempDir dir;
  a::ActivityLog log(dir.path() / "assistant-activity.jsonl");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a::append_activity_log(log, a::new_activity_entry("c", "search", a::ok_outcome("x"))));
  const auto text = talvora_test::read_file(log.path());
  EXPECT_EQ(lines_of(text).size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ActivityLog, TrimsPastHalfAMebibyteAndKeepsTheNewestLine) {
  TempDir dir;
  a::ActivityLog log(dir.path() / "assistant-activity.jsonl");
  a::ActivityEntry filler = a::new_activity_entry("c", "search", a::ok_outcome("x"));
  filler.note = std::string(400, 'n');
  const std::string filler_line = a::serialize_activity_entry(filler) + "\n";
  a::ActivityEntry last = a::new_activity_entry("c", "get_meeting", a::ok_outcome("y"));
  const std::string last_line = a::serialize_activity_entry(last) + "\n";

  // Ending at exactly 524288 bytes leaves the file alone.
  std::string content;
  while (content.size() + filler_line.size() + last_line.size() + 2 <= a::kActivityTrimAbove) content += filler_line;
  const std::size_t pad = a::kActivityTrimAbove - last_line.size() - content.size();
  content += std::string(pad - 1, '#') + "\n";
  talvora_test::write_file(log.path(), content);
  ASSERT_EQ(content.size() + last_line.size(), a::kActivityTrimAbove);
  ASSERT_TRUE(a::append_activity_log(log, last));
  EXPECT_EQ(std::filesystem::file_size(log.path()), a::kActivityTrimAbove);

  // One more line crosses the limit: the trim keeps whole entries within 256 KiB, newest last,
  // and drops the line that is no entry.
  ASSERT_TRUE(a::append_activity_log(log, last));
  const auto trimmed = talvora_test::read_file(log.path());
  const auto lines = lines_of(trimmed);
  EXPECT_LE(trimmed.size(), a::kActivityKeepBytes);
  EXPECT_LE(lines.size(), a::kActivityKeepLines);
  EXPECT_EQ(trimmed.back(), '\n');
  EXPECT_EQ(lines.back() + "\n", last_line);
  for (const auto& l : lines) EXPECT_EQ(l.front(), '{');
}

TEST(ActivityLog, AnOversizedNewestLineDoesNotPushTheOthersOut) {
  const std::string old_line = R"({"at_ms":1,"tool":"a"})";
  const std::string newest = R"({"at_ms":2,"tool":")" + std::string(300000, 'x') + R"("})";
  EXPECT_EQ(a::trim_activity_text(old_line + "\n" + newest + "\n"), old_line + "\n");
}

// Edits whose texts are control characters take six bytes a character in the file: one call with
// many of them still writes a line within its budget, and the log keeps the calls before it, in a
// file still only the user can read after the trim rewrote it.
TEST(ActivityLog, OneCallFullOfControlCharactersKeepsTheOthersAndTheFilePrivate) {
  TempDir dir;
  a::ActivityLog log(dir.path() / "assistant-activity.jsonl");
  a::ActivityEntry filler = a::new_activity_entry("c", "search", a::ok_outcome("x"));
  filler.note = std::string(400, 'n');
  std::string content;
  for (std::string line = a::serialize_activity_entry(filler) + "\n"; content.size() + line.size() < a::kActivityTrimAbove;)
    content += line;
  talvora_test::write_file(log.path(), content);
  ::chmod(log.path().c_str(), 0600);

  a::ToolOutcome o = a::ok_outcome("done", {"j1"});
  const std::string controls(a::kEditTextChars, '\x01');
  for (int i = 0; i < 2000; ++i) o.edits.push_back({i, controls, controls, "sub_low", "applied", std::nullopt});
  for (int i = 0; i < 5000; ++i) o.job_ids.push_back("job-" + std::string(30, '\x02') + std::to_string(i));
  const a::ActivityEntry big = a::new_activity_entry("c", "propose_edits", o);
  const std::string big_line = a::serialize_activity_entry(big);
  EXPECT_LE(big_line.size(), a::kActivityLineBytes);
  ASSERT_TRUE(big.note);
  EXPECT_NE(big.note->find("more edit(s) not logged"), std::string::npos) << *big.note;
  EXPECT_NE(big.note->find("more job(s) not logged"), std::string::npos) << *big.note;
  EXPECT_FALSE(big.edits.empty());

  ASSERT_TRUE(a::append_activity_log(log, big));
  const auto lines = lines_of(talvora_test::read_file(log.path()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), big_line);
  std::size_t kept_bytes = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) kept_bytes += lines[i].size() + 1;
  EXPECT_GE(kept_bytes, a::kActivityKeepBytes - a::kActivityLineBytes - 1024);
  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An entry built by hand is cut to the budget on its way in.
  a::ActivityEntry raw = big;
  raw.edits.assign(3000, {1, controls, controls, "x", "y", std::nullopt});
  ASSERT_TRUE(a::append_activity_log(log, raw));
  EXPECT_LE(lines_of(talvora_test::read_file(log.path())).back().size(), a::kActivityLineBytes);
}

// A log that is not valid UTF-8 is still trimmed: lines are cut by bytes, and the damaged ones that
// do not read as entries are dropped, so the file does not grow for ever.
TEST(ActivityLog, InvalidUtf8LogIsTrimmedNotStuck) {
  TempDir dir;
  a::ActivityLog log(dir.path() / "assistant-activity.jsonl");
  std::string content;
  const std::string good = R"({"at_ms":1,"client":"c","tool":"search","status":"ok","job_ids":[],"chars":1})";
  while (content.size() < a::kActivityTrimAbove) {
    content += good + "\n";
    content += "\xff\xfe broken line\n";
  }
  talvora_test::write_file(log.path(), content);
  ASSERT_TRUE(a::append_activity_log(log, a::new_activity_entry("c", "job_status", a::ok_outcome(""))));
  const auto trimmed = talvora_test::read_file(log.path());
  EXPECT_LE(trimmed.size(), a::kActivityKeepBytes);
  EXPECT_EQ(trimmed.find('\xff'), std::string::npos);
  EXPECT_NE(lines_of(trimmed).back().find("job_status"), std::string::npos);
  // The next append works too.
  EXPECT_TRUE(a::append_activity_log(log, a::new_activity_entry("c", "search", a::ok_outcome(""))));
}

}  // namespace
