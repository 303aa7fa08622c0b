// The end of a run: terminal punctuation, default speaker names, the result transaction and the
// job-row writes, on a real library in a temporary folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "library/folders.hpp"
#include "meeting_ingest/scope.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/speaker_names.hpp"
#include "pipeline/status.hpp"
#include "settings/app_settings.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace pipeline_test {
namespace {

namespace tl = talvora_offline_lib;
namespace pl = talvora_offline_lib::pipeline;
namespace db = talvora_offline_lib::db;

// Text and last word are judged each by its own ending: "a hyphenated ending" gains a full stop
// while its last word "ending-" stays as it is. Kana, kanji and full-width digits take the
// ideographic full stop; Hangul and Latin take the plain one.
TEST(TerminalPunctuation, EndsSegmentsThatStopOnALetterOrDigit) {
  struct Case {
    std::string text, last_word, want_text, want_word;
  };
  // Trailing whitespace, tabs and no-break spaces included, is dropped when a mark is added, so
  // the mark sits right behind the last letter. A text of blanks alone has nothing to end and
  // keeps all of them.
  const std::vector<Case> cases = {
      {"ask not what your country can do", "do", "ask not what your country can do.", "do."},
      {"trailing spaces  \t", "spaces", "trailing spaces.", "spaces."},
      {"Is it?", "it?", "Is it?", "it?"},
      {"Stop!", "Stop!", "Stop!", "Stop!"},
      {"Done.", "Done.", "Done.", "Done."},
      {"(an aside)", "aside)", "(an aside)", "aside)"},
      {"and then\u2026", "then\u2026", "and then\u2026", "then\u2026"},
      {"in 1969", "1969", "in 1969.", "1969."},
      {"well-", "well-", "well-", "well-"},
      {"a hyphenated ending", "ending-", "a hyphenated ending.", "ending-"},
      {"\u3053\u3093\u306b\u3061\u306f", "\u3053\u3093\u306b\u3061\u306f", "\u3053\u3093\u306b\u3061\u306f\u3002",
       "\u3053\u3093\u306b\u3061\u306f\u3002"},
      {"\u6f22\u5b57", "\u6f22\u5b57", "\u6f22\u5b57\u3002", "\u6f22\u5b57\u3002"},
      {"\uff11\uff12", "\uff11\uff12", "\uff11\uff12\u3002", "\uff11\uff12\u3002"},  // full-width digits
      {"\uc548\ub155\ud558\uc138\uc694", "\uc548\ub155\ud558\uc138\uc694", "\uc548\ub155\ud558\uc138\uc694.",
       "\uc548\ub155\ud558\uc138\uc694."},  // Hangul is not in the CJK set
      {"caf\u00e9\u00a0", "caf\u00e9", "caf\u00e9.", "caf\u00e9."},
      {"   ", "", "   ", ""},
      {"smile \U0001F600", "\U0001F600", "smile \U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    std::vector<db::Segment> segments{db::Segment{.text = c.text}};
    // An empty last_word stands for a segment without words, which must pass too. The extra word
    // in front shows that only the last one is changed.
    if (!c.last_word.empty()) segments[0].words = {{.word = "first"}, {.word = c.last_word}};
    pl::apply_terminal_punctuation(segments);
    EXPECT_EQ(segments[0].text, c.want_text) << c.text;
    if (!c.last_word.empty()) {
      EXPECT_EQ(segments[0].words.back().word, c.want_word) << c.text;
      EXPECT_EQ(segments[0].words.front().word, "first");
    }
  }
}

// The values switch between on and off within one process, so a result kept from the first call
// would fail at the first "false".
TEST(TerminalPunctuation, SwitchIsReadOnEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only 0 and the word false, in upper, lower or mixed case, turn it off. Nothing is trimmed, so
  // " false " with its blanks leaves it on, as do "no", "off" and a byte that is not valid UTF-8.
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true},        {"false", false}, {"FALSE", false},
                                   {"FaLsE", false},     {"0", false},      {"no", true},     {"off", true},
                                   {"1", true},          {" false ", true}, {"\xff", true}};
  talvora_test::EnvGuard env;
  for (const auto& c : cases) {
    if (c.value) {
      env.set(std::string(pl::kTerminalPunctEnv), *c.value);
    } else {
      env.unset(std::string(pl::kTerminalPunctEnv));
    }
    EXPECT_EQ(pl::terminal_punctuation_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(SpeakerNames, DefaultDisplayNames) {
  // The number shown is the index plus one, so SPEAKER_07 gives Speaker 8. A key whose index
  // cannot be read comes back unchanged. The largest index, 4294967295, gives 4294967296, so the
  // addition must be done in more than 32 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SPEAKER_ME", "You"},       {"SPEAKER_??", "Speaker 1"},  {"SPEAKER_00", "Speaker 1"},
      {"SPEAKER_07", "Speaker 8"}, {"SPEAKER_12", "Speaker 13"}, {"SPEAKER_", "SPEAKER_"},
      {"SPEAKER_x1", "SPEAKER_x1"}, {"SPEAKER_-1", "SPEAKER_-1"}, {"local", "local"},
      // The index is an unsigned 32-bit number, one leading plus sign allowed.
      {"SPEAKER_+3", "Speaker 4"},  {"SPEAKER_+", "SPEAKER_+"},    {"SPEAKER_++3", "SPEAKER_++3"},
      {"SPEAKER_+-3", "SPEAKER_+-3"}, {"SPEAKER_4294967295", "Speaker 4294967296"},
      {"SPEAKER_4294967296", "SPEAKER_4294967296"}, {"SPEAKER_3 ", "SPEAKER_3 "},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(pl::default_speaker_display_name(key), name) << key;
}

// A library with one job row.
class ResultStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_library(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    // The duration of 42.0 differs from the 11.0 in result(), so a store that does not write the
    // duration is noticed.
    run("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at, duration_seconds) VALUES ('j1', 'a', '/a.wav', 'auto', 0, 0, 'm', 'running', 1, 1, 42.0)");
  }
  void run(const std::string& sql) {
    auto r = db_->with([&](db::Conn& c) { return c.exec_batch(sql); });
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Integer columns are read as numbers and then printed, so a bare COUNT(*) works here without a
  // cast. NULL and a missing row give separate marker words.
  std::string text(const std::string& sql) {
    auto r = db_->with([&](db::Conn& c) -> tl::Result<std::string> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return std::string("<no row>");
      if (st.is_null(0)) return std::string("NULL");
      if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
      return st.get<std::string>(0);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : "";
  }
  pl::RunStatus store(const pl::TranscriptResult& result, const tl::util::runtime::CancellationToken& cancel =
                                                            tl::util::runtime::CancellationToken::never()) {
    return db_->with([&](db::Conn& c) { return pl::store_result(c, result, cancel); });
  }
  static pl::TranscriptResult result(std::string text) {
    // SPEAKER_01 has no segment, yet its speaker row is expected after the store: the rows come
    // from speaker_keys, not from the segments. The times 0.5 and 0.75 are exact in binary, so the
    // word JSON can be compared as text.
    return pl::TranscriptResult{
        .job_id = "j1",
        .speaker_keys = {"SPEAKER_00", "SPEAKER_01"},
        .segments = {db::Segment{.speaker_key = "SPEAKER_00", .text = std::move(text),
                                 .words = {{.word = "w", .start = 0.5, .end = 0.75}}, .source = "mixed",
                                 .start_seconds = 0.5, .end_seconds = 0.75}},
        .detected_language = "en",
        .duration_s = 11.0,
        .profile_json = R"({"v":1})",
    };
  }

  talvora_test::TempDir dir_;
  std::optional<db::DbState> db_;
};

TEST_F(ResultStore, StoresSpeakersSegmentsLanguageAndDoneTogether) {
  ASSERT_TRUE(store(result("first")));
  // A changed name must outlive a second run: the next store adds the missing speakers but leaves
  // the name in this row alone.
  run("UPDATE speakers SET display_name = 'Ada' WHERE speaker_key = 'SPEAKER_00'");
  auto second = result("second");
  second.speaker_keys.push_back("SPEAKER_ME");
  // With language and profile empty, the values of the first run must stay, which is why the row
  // still shows en and the first profile at the end.
  second.detected_language.reset();
  second.profile_json.reset();
  ASSERT_TRUE(store(second));

  EXPECT_EQ(text("SELECT group_concat(speaker_key || '=' || display_name, ',') FROM "
                 "(SELECT * FROM speakers ORDER BY speaker_key)"),
            "SPEAKER_00=Ada,SPEAKER_01=Speaker 2,SPEAKER_ME=You");
  EXPECT_EQ(text("SELECT group_concat(text) FROM segments"), "second");
  EXPECT_EQ(text("SELECT words_json FROM segments"), R"([{"word":"w","start":0.5,"end":0.75,"confidence":null}])");
  // Comparing the two times yields 1 when both were written with the same value. A NULL among the
  // joined parts would turn the whole string into NULL.
  EXPECT_EQ(text("SELECT status || ' ' || detected_language || ' ' || duration_seconds || ' ' || "
                 "pipeline_profile_json || ' ' || (finished_at = updated_at) FROM jobs"),
            R"(done en 11.0 {"v":1} 1)");
}

// A failure in the last step used to leave the new transcript under a job marked failed: now nothing
// of the result is kept.
TEST_F(ResultStore, AFailingStepKeepsTheEarlierTranscriptAndStatus) {
  ASSERT_TRUE(store(result("earlier")));
  // The first store left the job done, so it is set back to running; otherwise an unchanged status
  // could not be told from a finished second store.
  run("UPDATE jobs SET status = 'running'");
  // Refuses just the update that writes done. RAISE(ABORT) undoes only its own statement, so the
  // segments, speakers and language written before it have to be rolled back by the store.
  run("CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'done' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto next = result("later");
  next.speaker_keys = {"SPEAKER_05"};
  next.detected_language = "de";
  const auto stored = store(next);
  ASSERT_FALSE(stored);
  // rfind with position 0 can match only at the start, so this tests a prefix: the message names
  // the step and the job ahead of the cause.
  EXPECT_EQ(stored.error().text.rfind("mark job done j1: ", 0), 0u) << stored.error().text;
  EXPECT_EQ(text("SELECT group_concat(text) FROM segments"), "earlier");
  EXPECT_EQ(text("SELECT COUNT(*) FROM speakers WHERE speaker_key = 'SPEAKER_05'"), "0");
  EXPECT_EQ(text("SELECT status || ' ' || detected_language FROM jobs"), "running en");
  // No transaction is left open on the connection.
  EXPECT_TRUE(db_->with([](db::Conn& c) -> tl::Result<bool> { return c.autocommit(); }).value());
}

TEST_F(ResultStore, AGoneRowOrAFiredTokenWritesNothing) {
  tl::util::runtime::CancellationToken fired;
  fired.cancel();
  const auto fired_run = store(result("x"), fired);
  EXPECT_EQ(fired_run.error().kind, pl::RunError::Kind::cancelled);
  EXPECT_EQ(fired_run.error().text, "cancelled");
  EXPECT_EQ(text("SELECT COUNT(*) FROM segments"), "0");
  // The store leaves the status alone when the token has fired; recording the cancel is a separate
  // call, record_job_cancelled.
  EXPECT_EQ(text("SELECT status FROM jobs"), "running");

  run("DELETE FROM jobs");
  const auto gone = store(result("x"));
  EXPECT_EQ(gone.error().kind, pl::RunError::Kind::cancelled);
  EXPECT_EQ(gone.error().text, "cancelled");
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM jobs) + (SELECT COUNT(*) FROM segments) + "
                 "(SELECT COUNT(*) FROM speakers)"),
            "0");
}

TEST_F(ResultStore, RowWritesOfTheRun) {
  // Starts from a failed run, so that the running mark has an old code and message to clear.
  run("UPDATE jobs SET status = 'error', error_code = 'pipeline', error_message = 'old'");
  ASSERT_TRUE(db_->with([](db::Conn& c) { return pl::mark_job_running(c, "j1"); }));
  EXPECT_EQ(text("SELECT status || ' ' || ifnull(error_code, '-') || ' ' || ifnull(error_message, '-') FROM jobs"),
            "running - -");

  ASSERT_TRUE(db_->with([](db::Conn& c) { return pl::mark_job_error(c, "j1", "ffmpeg exited"); }));
  EXPECT_EQ(text("SELECT status || ' ' || error_code || ' ' || error_message || ' ' || (finished_at = updated_at) "
                 "FROM jobs"),
            "error pipeline ffmpeg exited 1");
  ASSERT_TRUE(db_->with([](db::Conn& c) { return pl::set_job_model_id(c, "j1", "whisper-small"); }));
  EXPECT_EQ(text("SELECT model_id FROM jobs"), "whisper-small");

  // Unknown ids change nothing and are no error, except for the running mark: a job the user deleted
  // after it was taken is not written again.
  EXPECT_TRUE(db_->with([](db::Conn& c) { return pl::mark_job_error(c, "gone", "x"); }));
  EXPECT_TRUE(db_->with([](db::Conn& c) { return pl::set_job_model_id(c, "gone", "x"); }));
  const auto running_gone = db_->with([](db::Conn& c) { return pl::mark_job_running(c, "gone"); });
  EXPECT_EQ(running_gone.error().kind, pl::RunError::Kind::cancelled);
  EXPECT_EQ(running_gone.error().text, "cancelled");
  EXPECT_EQ(text("SELECT COUNT(*) FROM jobs WHERE id = 'gone'"), "0");
}

// The trigger counts down the failures still to come. RAISE(FAIL), unlike ABORT, keeps what the
// statement has changed so far, so the lowered count survives the error and the next attempt can
// go through.
TEST_F(ResultStore, FailedEndMarksAreTriedOnceMore) {
  // The first attempt fails, the second one goes through.
  run("CREATE TABLE faults (left_ INTEGER); INSERT INTO faults VALUES (1);"
      "CREATE TRIGGER flaky BEFORE UPDATE OF status ON jobs WHEN (SELECT left_ FROM faults) > 0 "
      "BEGIN UPDATE faults SET left_ = left_ - 1; SELECT RAISE(FAIL, 'database is locked'); END");
  ASSERT_TRUE(pl::record_job_error(*db_, "j1", "boom"));
  EXPECT_EQ(text("SELECT status || ' ' || error_message FROM jobs"), "error boom");

  run("UPDATE faults SET left_ = 1");
  ASSERT_TRUE(pl::record_job_cancelled(*db_, "j1"));
  EXPECT_EQ(text("SELECT status FROM jobs"), "cancelled");

  // Two failures use up both attempts, so the error has to reach the caller.
  run("UPDATE faults SET left_ = 2");
  const auto failed = pl::record_job_error(*db_, "j1", "boom");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("database is locked"), std::string::npos) << failed.error();
}

// A job qualifies only when access, follow-up setting, waiting mark, meeting origin, done status
// and folder all fit. Each refused case starts from a job that fits and breaks one of them.
TEST_F(ResultStore, FollowUpOnlyForADoneMeetingJobInTheAssistantsScope) {
  run("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Work', 1, 1), ('f2', 'Home', 1, 1);"
      "UPDATE jobs SET origin = 'meeting', status = 'done', follow_up = 'waiting', folder_id = 'f1'");
  tl::settings::AssistantAccess on{.enabled = true, .folder_ids = {"f1"}, .meeting_follow_up = true};
  struct Case {
    const char* what;
    std::string sql;  // applied before the check, undone after
    std::string undo;
    tl::settings::AssistantAccess access;
    bool qualifies;
  };
  // Each variant is a copy of `on` with one field changed, so a different answer points to that
  // field.
  auto off = on;
  off.meeting_follow_up = false;
  auto disabled = on;
  disabled.enabled = false;
  auto unfiled = on;
  unfiled.unfiled = true;
  // A job without a folder is let in by the unfiled setting, or by the made_by_assistant entry in
  // its metadata even when that setting is off.
  const std::vector<Case> cases = {
      {"qualifies", "", "", on, true},
      {"follow-up off", "", "", off, false},
      {"access off", "", "", disabled, false},
      {"no follow-up mark", "UPDATE jobs SET follow_up = NULL", "UPDATE jobs SET follow_up = 'waiting'", on, false},
      {"batch job", "UPDATE jobs SET origin = 'batch'", "UPDATE jobs SET origin = 'meeting'", on, false},
      {"still running", "UPDATE jobs SET status = 'running'", "UPDATE jobs SET status = 'done'", on, false},
      {"folder out of scope", "UPDATE jobs SET folder_id = 'f2'", "UPDATE jobs SET folder_id = 'f1'", on, false},
      {"unfiled, unfiled allowed", "UPDATE jobs SET folder_id = NULL", "UPDATE jobs SET folder_id = 'f1'", unfiled,
       true},
      {"unfiled, not allowed", "UPDATE jobs SET folder_id = NULL", "UPDATE jobs SET folder_id = 'f1'", on, false},
      {"unfiled, made by the assistant",
       R"(UPDATE jobs SET folder_id = NULL, metadata_json = '{"made_by_assistant":"claude"}')",
       "UPDATE jobs SET folder_id = 'f1', metadata_json = '{}'", on, true},
  };
  // The cases share one job row, so every change has to be undone before the next case, or a later
  // refusal could come from an earlier change.
  for (const auto& c : cases) {
    if (!c.sql.empty()) run(c.sql);
    auto job = db_->with([&](db::Conn& conn) { return tl::meeting_ingest::load_follow_up_job(conn, "j1", c.access); });
    ASSERT_TRUE(job) << job.error();
    // There are two layers: the outer result tells whether the lookup worked, the inner optional
    // whether the job qualifies.
    EXPECT_EQ(job->has_value(), c.qualifies) << c.what;
    if (!c.undo.empty()) run(c.undo);
  }
  auto none = db_->with([&](db::Conn& conn) { return tl::meeting_ingest::load_follow_up_job(conn, "missing", on); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace pipeline_test
