// The after-meeting command run for a finished meeting job: what the shell receives, the activity
// entry, the limit and the placeholders that must never let a title run as shell text.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "meeting/after_meeting.hpp"
#include "meeting/meeting_fixture.hpp"
#include "settings/settings_state.hpp"
#include "startup/setup.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace mt = talvora_offline_lib::meeting;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the after-meeting command through a real shell for one seeded job and judges it by the
// files it leaves in a temporary home and by the entry it logs. The fixture seeds a job that
// qualifies, set_command stores a command together with the settings that permit it, and run makes
// the call and hands back the logged entry. The recorder is shared with the code being run, so run
// empties it before each call. The last tests cover the application's own wiring and the pure text
// helpers.
class RecordingActivity final : public mt::ActivityLog {
 public:
  tl::Status append(const mt::ActivityEntry& e) override {
    std::lock_guard lock(mutex);
    entries.push_back(e);
    return {};
  }
  std::mutex mutex;
  std::vector<mt::ActivityEntry> entries;
};

class AfterMeetingTest : public MeetingFixture {
 protected:
  // The base set-up goes first, since the lines below use its folder and its database.
  void SetUp() override {
    MeetingFixture::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // The command goes through a login shell: a private, empty home keeps the user's own profile
    // out, and /bin/sh fixes the syntax the commands are written in.
    env_.set("HOME", home_.string());
    env_.set("SHELL", "/bin/sh");
    // The row meets the three conditions NothingRunsForJobsThatDoNotQualify breaks one by one:
    // origin 'meeting', status 'done' and follow_up 'waiting'.
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, origin, "
         "follow_up, created_at, updated_at) VALUES ('job-1', 'Weekly sync', '/x.wav', 'en', 0, 0, 'done', 'meeting', "
         "'waiting', 1, 1)");
  }
  void set_command(const std::string& command) {
    auto saved = state().settings->update([&](tl::settings::AppSettings& s) {
      // The switches are turned on with the command, so a run that does not happen can only be
      // owed to the job or to the command text.
      s.assistant_access.enabled = true;
      s.assistant_access.meeting_follow_up = true;
      s.assistant_access.unfiled = true;
      s.assistant_access.follow_up_command = command;
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  void set_title(const std::string& title) {
    auto r = state().db->with([&](tl::db::Conn& c) -> tl::Status {
      // Bound as a parameter, so the quotes in the hostile titles reach the database unchanged.
      TRY(c.execute("UPDATE jobs SET name = ?1 WHERE id = 'job-1'", title));
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }
  mt::ActivityEntry run(std::chrono::milliseconds limit = mt::kAfterMeetingLimit) {
    activity_->entries.clear();
    mt::run_after_meeting_command({state().db, state().settings, activity_, limit}, "job-1");
    EXPECT_LE(activity_->entries.size(), 1u);
    // With nothing logged the result is an empty entry; a test that expects no run looks at
    // entries itself.
    return activity_->entries.empty() ? mt::ActivityEntry{} : activity_->entries.front();
  }
  std::string in_home(const std::string& name) { return (home_ / name).string(); }

  fs::path home_;
  talvora_test::EnvGuard env_;
  std::shared_ptr<RecordingActivity> activity_ = std::make_shared<RecordingActivity>();
};

TEST_F(AfterMeetingTest, RunsOnceWithTheMeetingInItsEnvironment) {
  // fmt::format turns {{title}} into {title}, the placeholder, and fills '{}' with a path. The
  // files are appended to, so a second run would show up as a second line.
  set_command(fmt::format(R"(echo "$MORVANE_MEETING_ID|$MORVANE_MEETING_TITLE" >> '{}'; echo {{meeting}} {{title}} >> '{}')",
                          in_home("env"), in_home("args")));
  auto entry = run();
  EXPECT_EQ(talvora_test::read_file(in_home("env")), "job-1|Weekly sync\n");
  EXPECT_EQ(talvora_test::read_file(in_home("args")), "job-1 Weekly sync\n");
  EXPECT_EQ(entry.status, "ok");
  EXPECT_EQ(entry.note, "finished in 0s");
  EXPECT_EQ(entry.client, "morvane");
  EXPECT_EQ(entry.tool, "after_meeting_command");
  EXPECT_EQ(entry.job_ids, (std::vector<std::string>{"job-1"}));
}

TEST_F(AfterMeetingTest, TitlesNeverRunAsShellText) {
  const std::string bare = in_home("bare"), quoted = in_home("quoted");
  // The title is tried bare and inside double quotes. printf '%s\n' prints its argument as it is,
  // so each file shows exactly what the shell made of the title.
  set_command(fmt::format(R"(printf '%s\n' {{title}} > '{}'; printf '%s\n' "title: {{title}}" > '{}')", bare, quoted));
  // Both forms of command substitution, a closing double quote, a closing single quote, and last a
  // variable, a backslash, a quote and a glob. The last must come out as typed, with no job-1 in
  // place of the variable and no file names in place of the star.
  const std::vector<std::string> titles = {
      "$(touch " + in_home("pwn1") + ")",
      "`touch " + in_home("pwn2") + "`",
      "\"; touch " + in_home("pwn3") + "; \"",
      "'; touch " + in_home("pwn4") + "; '",
      "$MORVANE_MEETING_ID \\\" *",
  };
  for (const auto& title : titles) {
    set_title(title);
    EXPECT_EQ(run().status, "ok") << title;
    EXPECT_EQ(talvora_test::read_file(bare), title + "\n");
    EXPECT_EQ(talvora_test::read_file(quoted), "title: " + title + "\n");
  }
  for (const char* pwn : {"pwn1", "pwn2", "pwn3", "pwn4"}) EXPECT_FALSE(fs::exists(home_ / pwn)) << pwn;
}

TEST_F(AfterMeetingTest, APlaceholderInsideSingleQuotesIsRefused) {
  // Inside single quotes the shell would print the variable reference that replaces the
  // placeholder instead of the title. The redirection would create the file in any case, so its
  // absence shows that the command never started.
  set_command(fmt::format("echo '{{title}}' > '{}'", in_home("out")));
  auto entry = run();
  EXPECT_EQ(entry.status, "error");
  EXPECT_NE(entry.note.find("inside single quotes"), std::string::npos) << entry.note;
  EXPECT_FALSE(fs::exists(in_home("out")));
}

TEST_F(AfterMeetingTest, ExitCodeAndTheEndOfStandardErrorAreNoted) {
  // Far more than the kept tail of standard error: the end must survive, not the start.
  set_command("printf 'start %0200000d' 0 >&2; echo '  boom\n  now ' >&2; exit 3");
  auto entry = run();
  EXPECT_EQ(entry.status, "error");
  EXPECT_TRUE(entry.note.starts_with("exited with code 3 after 0s: \u2026")) << entry.note;
  // Line breaks and runs of spaces shrink to one space: "  boom\n  now " ends the note as " boom
  // now".
  EXPECT_TRUE(entry.note.ends_with("0000 boom now")) << entry.note;
}

TEST_F(AfterMeetingTest, ACommandOutlivingTheLimitIsKilledWithItsWholeGroup) {
  const std::string pid_file = in_home("pid");
  set_command(fmt::format("sleep 300 & echo $! > '{}'; sleep 300", pid_file));
  // A loaded machine may take longer than a short limit to start a login shell at all; the limit
  // grows until the shell got as far as starting its background child.
  std::string pid_text;
  for (const auto limit : {1s, 4s, 15s, 40s}) {
    // A pid left by the previous round must not pass for this round's child.
    fs::remove(pid_file);
    auto entry = run(limit);
    EXPECT_EQ(entry.status, "error");
    EXPECT_EQ(entry.note, fmt::format("stopped after {}s", limit.count()));
    pid_text = talvora_test::read_file(pid_file);
    if (!pid_text.empty()) break;
  }
  ASSERT_FALSE(pid_text.empty()) << "the shell never started its background child";
  const int pid = std::stoi(pid_text);
  // The background child is gone too (or a zombie waiting for its new parent). A killed process
  // only dies once it is scheduled again, so its end is awaited.
  const auto gone = [pid] {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the name in parentheses, as in "123 (sleep) Z". An empty line means
    // the process vanished after the check above.
    return line.empty() || line.find(") Z") != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

TEST_F(AfterMeetingTest, NothingRunsForJobsThatDoNotQualify) {
  set_command(fmt::format("touch '{}'", in_home("ran")));
  // The updates build on each other, and each undoes the one before: the second restores the
  // origin, the third the status. So one condition fails at a time.
  for (const char* sql : {"UPDATE jobs SET origin = 'batch'", "UPDATE jobs SET origin = 'meeting', status = 'error'",
                          "UPDATE jobs SET status = 'done', follow_up = NULL"}) {
    exec(sql);
    run();
    EXPECT_TRUE(activity_->entries.empty()) << sql;
  }
  set_command("  \n ");
  // The job qualifies again, which leaves the blank command as the only reason not to run.
  exec("UPDATE jobs SET follow_up = 'waiting'");
  run();
  EXPECT_TRUE(activity_->entries.empty());
  EXPECT_FALSE(fs::exists(in_home("ran")));
}

// As the application wires it: the outcome is a line of the assistant activity log, 0600.
TEST_F(AfterMeetingTest, TheApplicationRecordsTheRunInTheAssistantActivityLog) {
  set_command("echo ran; exit 4");
  mt::run_after_meeting_command(tl::startup::after_meeting_context(state()), "job-1");
  const auto log = state().data_dir / "assistant-activity.jsonl";
  // Parsing the whole file as one value also proves there is a single line; a second entry would
  // make the parse throw.
  const auto line = nlohmann::json::parse(talvora_test::read_file(log));
  EXPECT_EQ(line["client"], "morvane");
  EXPECT_EQ(line["tool"], "after_meeting_command");
  EXPECT_EQ(line["status"], "error");
  EXPECT_EQ(line["job_ids"], nlohmann::json::array({"job-1"}));
  EXPECT_EQ(line["note"], "exited with code 4 after 0s");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AfterMeetingText, DurationsAndExcerpts) {
  EXPECT_EQ(mt::format_run_duration(45), "45s");
  EXPECT_EQ(mt::format_run_duration(65), "1m05s");
  EXPECT_EQ(mt::format_run_duration(1800), "30m00s");
  // The stray byte \xff is not valid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(mt::stderr_excerpt("  a\n\tb \xff c  "), "a b \xEF\xBF\xBD c");
  // 299 + 1 + 1 = 301 characters, one more than the 300 that are kept. One x goes and the ellipsis
  // takes its place; é counts as one character though it is two bytes.
  const std::string long_text = std::string(299, 'x') + "\u00e9y";
  EXPECT_EQ(mt::stderr_excerpt(long_text), "\u2026" + std::string(298, 'x') + "\u00e9y");
  // A bare placeholder brings its own double quotes, while one already inside double quotes must
  // not, or it would close them.
  EXPECT_EQ(mt::expand_placeholders("run {meeting} \"t={title}\" {title}").value(),
            "run \"${MORVANE_MEETING_ID}\" \"t=${MORVANE_MEETING_TITLE}\" \"${MORVANE_MEETING_TITLE}\"");
  EXPECT_FALSE(mt::expand_placeholders("run $'{title}'"));
  // An escaped quote opens no quoted section, so the placeholder after it is accepted.
  EXPECT_EQ(mt::expand_placeholders("it\\'s {title}").value(), "it\\'s \"${MORVANE_MEETING_TITLE}\"");
}

}  // namespace
}  // namespace meeting_test
