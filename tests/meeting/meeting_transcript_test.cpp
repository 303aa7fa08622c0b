// A meeting recording left in the recordings folder, taken in at start, transcribed by the real
// worker with the real base.en weights, and announced by the "Meeting transcript is ready"
// notification carrying the job's title.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "db/db_state.hpp"
#include "meeting_ingest/ingest.hpp"
#include "models/models_folder.hpp"
#include "pipeline/job_run.hpp"
#include "pipeline/vad.hpp"
#include "platform/fake/fake_notifier.hpp"
#include "startup/headless.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace meeting_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a tool to its end; false when it is missing or fails.
bool run_tool(std::vector<std::string> argv) {
  auto program = tl::util::find_program(argv.front());
  if (!program) return false;
  argv.erase(argv.begin());
  auto r = tl::util::run({.program = program->string(), .args = std::move(argv)},
                         {.deadline = tl::util::runtime::deadline_in(120s), .capture_stderr = true});
  return r && r->status.code == 0;
}

// Two speakers taking turns (two espeak-ng voices), as one 16 kHz mono 16-bit WAV.
bool make_two_voice_wav(const fs::path& work, const fs::path& out) {
  const fs::path first = work / "first.wav", second = work / "second.wav";
  return run_tool({"espeak-ng", "-v", "en-us", "-s", "150", "-w", first.string(),
                   "Good morning. Today we review the budget."}) &&
         run_tool({"espeak-ng", "-v", "en-gb+f3", "-s", "150", "-p", "70", "-w", second.string(),
                   "Thank you. The report is ready."}) &&
         run_tool({"sox", first.string(), second.string(), "-r", "16000", "-c", "1", "-b", "16", out.string(), "pad",
                   "0.5", "0.5"});
}

// The library's own help pages are jobs too; these are the user's.
constexpr std::string_view kCountJobs = "SELECT COUNT(*) || '' FROM jobs WHERE source_kind IS NOT 'app_doc'";

using Query = std::function<std::optional<std::string>(std::string_view)>;

Query query_of(const tl::startup::HeadlessApp& app) {
  return [&app](std::string_view sql) -> std::optional<std::string> {
    auto r = app.state().db->with([&](tl::db::Conn& c) -> tl::Result<std::optional<std::string>> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return std::optional<std::string>();
      return st.get<std::optional<std::string>>(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  };
}

TEST(MeetingTranscript, ARecordingLeftBehindIsTranscribedAndAnnouncedByItsTitle) {
  talvora_test::TempDir dir;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  const auto data = dir / "data";
  const auto recording = data / "recordings" / "rec-1" / "recording.wav";
  fs::create_directories(recording.parent_path());
  ASSERT_TRUE(make_two_voice_wav(dir.path(), recording)) << "espeak-ng and sox are needed";
  // 16 kHz mono 16-bit behind a 44-byte header: the length the job must take from it.
  const double recorded_seconds = static_cast<double>(fs::file_size(recording) - 44) / 32000.0;
  // An empty WAV (a header alone) beside it is not a recording.
  fs::create_directories(data / "recordings" / "rec-empty");
  talvora_test::write_file(data / "recordings" / "rec-empty" / "recording.wav",
                           talvora_test::read_file(recording).substr(0, 44));

  {
    tl::startup::HeadlessOptions options;
    options.data_dir = data;
    options.start_background_tasks = false;
    auto app = tl::startup::headless_start(std::move(options));
    ASSERT_TRUE(app) << app.error();
    auto r = app->state().db->with([](tl::db::Conn& c) -> tl::Status {
      TRY(c.execute("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)"));
      TRY(c.execute("INSERT INTO meeting_preps (id, title, folder_id, vocabulary_json, created_at, updated_at) "
                    "VALUES ('p1', 'Office budget', 'f1', "
                    "'[{\"term\":\"Kubernetes\",\"source\":\"manual\",\"ticked\":true}]', 1, 1)"));
      TRY(c.execute("INSERT INTO recording_preps (recording_id, prep_id) VALUES ('rec-1', 'p1')"));
      TRY(c.execute("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) "
                    "VALUES ('rec-1', 'typed during the call', 1, 1)"));
      return {};
    });
    ASSERT_TRUE(r) << r.error();
    auto models = tl::models::models_dir(data);
    ASSERT_TRUE(models) << models.error();
    // The default engine's file holds the base.en weights here.
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", *models / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       *models / std::string(tl::pipeline::kVadModelFile));
  }
  // The recording ended a minute ago; its title carries when it began.
  const auto ended = std::chrono::floor<std::chrono::seconds>(tl::util::system_now() - 60s);
  fs::last_write_time(recording, std::chrono::file_clock::from_sys(ended));

  auto notifier = std::make_shared<tl::platform::FakeNotifier>();
  std::string job_id, name;
  {
    tl::startup::HeadlessOptions options;
    options.data_dir = data;
    options.notifier = notifier;
    auto app = tl::startup::headless_start(std::move(options));
    ASSERT_TRUE(app) << app.error();
    auto query = query_of(*app);
    // Followed by state: the sweep's job, then the worker's end of it.
    std::optional<std::string> status;
    for (int i = 0; i < 2400; ++i) {
      status = query("SELECT status FROM jobs WHERE origin = 'meeting'");
      if (status == "done" || status == "error") break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(status, "done") << query("SELECT error FROM jobs WHERE origin = 'meeting'").value_or("");
    EXPECT_EQ(query(kCountJobs), "1");
    job_id = query("SELECT id FROM jobs WHERE origin = 'meeting'").value_or("");
    name = query("SELECT name FROM jobs WHERE origin = 'meeting'").value_or("");
    EXPECT_EQ(query("SELECT folder_id FROM jobs WHERE origin = 'meeting'"), "f1");
    EXPECT_NE(query("SELECT hotwords_json FROM jobs WHERE origin = 'meeting'").value_or("").find("Kubernetes"),
              std::string::npos);
    EXPECT_EQ(query("SELECT content_md FROM meeting_notes"), "typed during the call");

    // The title: the prep's, after the local time the recording began (its end less its length).
    const auto duration = std::chrono::duration<double>(std::stod(
        query("SELECT duration_seconds || '' FROM jobs WHERE origin = 'meeting'").value_or("0")));
    EXPECT_NEAR(duration.count(), recorded_seconds, 0.01);
    const auto began = ended - std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto as_named = [](tl::util::SystemTime t) {
      return tl::meeting_ingest::format_meeting_date(tl::meeting_ingest::to_local(t)) + " - Office budget";
    };
    // The length is read from the header, so the whole second may round either way.
    EXPECT_TRUE(name == as_named(began) || name == as_named(began - 1s) || name == as_named(began + 1s)) << name;

    // Both speakers' words are in the transcript.
    const auto transcript =
        query("SELECT group_concat(lower(text), ' ') FROM segments WHERE job_id = '" + job_id + "'").value_or("");
    EXPECT_NE(transcript.find("budget"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("morning"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("ready"), std::string::npos) << transcript;

    // The sweep said that it took the recording in; the job's row reads "done" before the run
    // settles and announces it.
    for (int i = 0; i < 2400 && notifier->shown().size() < 2; ++i) std::this_thread::sleep_for(25ms);
    const auto shown = notifier->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Recording recovered");
    EXPECT_EQ(shown[1].first, tl::pipeline::kMeetingReadyTitle);
    EXPECT_EQ(shown[1].second, name);
    app->shutdown();
  }

  // A second start takes in nothing more and announces nothing; the empty WAV stays where it was.
  {
    tl::startup::HeadlessOptions options;
    options.data_dir = data;
    options.notifier = notifier;
    auto app = tl::startup::headless_start(std::move(options));
    ASSERT_TRUE(app) << app.error();
    auto query = query_of(*app);
    // The sweep runs as a background task: wait for the one-shot tasks to end before counting.
    for (int i = 0; i < 600 && app->state().tasks->running_tasks() > 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app->state().tasks->running_tasks(), 0u);
    EXPECT_EQ(query(kCountJobs), "1");
    EXPECT_EQ(query("SELECT id FROM jobs WHERE origin = 'meeting'"), job_id);
    EXPECT_EQ(query("SELECT status FROM jobs WHERE origin = 'meeting'"), "done");
    app->shutdown();
  }
  EXPECT_EQ(notifier->shown().size(), 2u);
  EXPECT_TRUE(fs::exists(data / "recordings" / "rec-empty" / "recording.wav"));
}

}  // namespace
}  // namespace meeting_test
