// Setup over a data folder, the instance lock, the start-up draft clean-up and shutdown.
#include "startup/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "platform/instance_lock.hpp"
#include "settings/settings_state.hpp"
#include "startup/headless.hpp"
#include "support/test_support.hpp"
#include "util/outside_path.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;
namespace db = talvora_offline_lib::db;
namespace fs = std::filesystem;
namespace util = talvora_offline_lib::util;
using talvora_offline_lib::Result;
using talvora_offline_lib::Status;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

startup::HeadlessApp start(const fs::path& dir, startup::HeadlessOptions options = {}) {
  options.data_dir = dir;
  auto started = startup::headless_start(std::move(options));
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

std::int64_t scalar(const db::DbState& state, const std::string& sql) {
  return state
      .with([&](db::Conn& c) -> Result<std::int64_t> {
        auto st = TRY(c.prepare(sql));
        TRY(st.step());
        return st.get<std::int64_t>(0);
      })
      .value();
}

TEST(Setup, PreparesAFreshDataFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "nested/com.talvora.offline";
  auto app = start(dir);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir / "library.sqlite3"));
  EXPECT_EQ(scalar(*app.state().db, "SELECT MAX(version) FROM schema_version"), talvora_offline_lib::db::kSchemaVersion);
  // A first start on a machine with video, room and memory seeds both choices and saves them.
  const auto saved = talvora_offline_lib::settings::load_boot_settings(dir);
  EXPECT_EQ(saved.meeting_recording_format, "video");
  EXPECT_EQ(saved.asr_engine, "parakeet");
  EXPECT_EQ(app.state().settings->read(), saved);
  EXPECT_TRUE(app.state().commands->contains("set_asr_engine"));
  EXPECT_EQ(app.state().data_dir, dir);
}

TEST(Setup, OneInstancePerDataFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  auto first = start(dir);

  auto second = startup::headless_start({.data_dir = dir});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Talvora instance is already running with the data folder " + dir.string());

  // Another folder is another library.
  EXPECT_TRUE(startup::headless_start({.data_dir = tmp / "other"}));

  first.shutdown();
  EXPECT_TRUE(startup::headless_start({.data_dir = dir}));
}

// A second start hands over to the first only when the lock is held: the kind says so, not the text.
TEST(Setup, TheInstanceLockSaysWhetherSomeoneElseHoldsIt) {
  namespace platform = talvora_offline_lib::platform;
  TempDir tmp;
  auto first = platform::InstanceLock::acquire(tmp / "talvora.lock");
  ASSERT_TRUE(first) << first.error().text;
  auto second = platform::InstanceLock::acquire(tmp / "talvora.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::InstanceLockError::Kind::held_elsewhere);
  EXPECT_EQ(second.error().text, "another Talvora instance is already running with the data folder " + tmp.path().string());

  auto unopenable = platform::InstanceLock::acquire(tmp / "missing" / "talvora.lock");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().kind, platform::InstanceLockError::Kind::other);
  EXPECT_TRUE(unopenable.error().text.starts_with("instance lock ")) << unopenable.error().text;
}

TEST(Setup, ReportsAFolderThatCannotBeCreated) {
  TempDir tmp;
  talvora_test::write_file(tmp / "file", "x");
  const fs::path dir = tmp / "file" / "data";
  auto r = startup::headless_start({.data_dir = dir});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create app data dir " + dir.string() + ": ")) << r.error();
}

TEST(Setup, BackgroundStartHidesTheMainWindow) {
  TempDir tmp;
  auto windows = std::make_shared<app::FakeWindows>();
  auto main = windows->add("main");
  auto popup = windows->add("meeting-popup");
  {
    auto a = start(tmp / "a", {.args = {"talvora-offline", "--background"}, .windows = windows});
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(popup->visible);
  }
  main->visible = true;
  {
    auto a = start(tmp / "b", {.args = {"talvora-offline", "--backgrounds"}, .windows = windows});
    EXPECT_TRUE(main->visible);
  }
  // No main window, or one that refuses: the start goes on.
  windows->remove("main");
  EXPECT_NO_THROW(start(tmp / "c", {.args = {"talvora-offline", "--background"}, .windows = windows}));
  main = windows->add("main");
  main->hide_error = "window gone";
  EXPECT_NO_THROW(start(tmp / "d", {.args = {"talvora-offline", "--background"}, .windows = windows}));
}

TEST(Setup, HandsCommandLineFilesToTheFrontEnd) {
  TempDir tmp;
  const fs::path audio = tmp / "talk.m4a";
  talvora_test::write_file(audio, "x");
  fs::create_directories(tmp / "folder");
  auto a = start(tmp / "data", {.args = {"talvora-offline", "-psn_0_1", (tmp / "folder").string(), audio.string(),
                                         (tmp / "missing.wav").string(), "--background"}});
  const auto events = a.events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "open-files");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(*a.call("take_pending_open_files"), Json::array({audio.string()}));
}

// Old drafts go unless their recording folder is still there: a recording that crashed before it
// became a job keeps its notes for the orphan sweep.
TEST(Setup, RemovesOnlyStaleDraftsWithoutARecording) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t cutoff = now - 604'800'000;
  struct Draft {
    const char* id;
    std::int64_t updated_at;
    bool folder;
    bool kept;
  };
  const Draft drafts[] = {
      {"recent", now - 1000, false, true},
      {"at-cutoff", cutoff, false, true},
      {"just-older", cutoff - 1, false, false},
      {"old-crashed", cutoff - 86'400'000, true, true},
      {"very-old", 0, false, false},
      {"..", 0, false, false},
  };
  {
    auto a = start(dir);
    for (const Draft& d : drafts) {
      ASSERT_TRUE(a.state().db->with([&](db::Conn& c) {
        return c.execute("INSERT INTO meeting_note_drafts(recording_id, content_md, created_at, updated_at) "
                         "VALUES (?1, 'notes', 0, ?2)",
                         d.id, d.updated_at);
      }));
      if (d.folder) fs::create_directories(dir / "recordings" / d.id);
    }
  }
  auto a = start(dir, {.clock = [&] { return util::from_unix_ms(now); }});
  for (const Draft& d : drafts) {
    const auto count = a.state().db->with([&](db::Conn& c) -> Result<std::int64_t> {
      auto st = TRY(c.prepare("SELECT COUNT(*) FROM meeting_note_drafts WHERE recording_id = ?1"));
      TRY(st.bind_all(std::string(d.id)));
      TRY(st.step());
      return st.get<std::int64_t>(0);
    });
    EXPECT_EQ(count.value(), d.kept ? 1 : 0) << d.id;
  }
}

TEST(Shutdown, StopsWhatSetupStarted) {
  TempDir tmp;
  auto a = start(tmp / "data");
  auto& state = a.state();

  // A worker that runs until the token is cancelled, a one-shot task that waits for it too, and one
  // that fails (only logged).
  std::atomic<bool> worker_done = false, task_done = false;
  state.tasks->start_worker("test-worker", [&](const util::runtime::CancellationToken& stop) {
    stop.wait_until(util::runtime::kNoDeadline);
    worker_done = true;
  });
  state.tasks->spawn("test task", [&](const util::runtime::CancellationToken& stop) -> Status {
    stop.wait_until(util::runtime::kNoDeadline);
    task_done = true;
    return {};
  });
  state.tasks->spawn("failing task", [](const util::runtime::CancellationToken&) -> Status {
    return talvora_offline_lib::err("no such table");
  });

  // A command still running when shutdown begins finishes and answers before shutdown returns.
  state.commands->add("slow", app::Dispatch::task, {}, [](const app::CommandArgs&, app::AppState& s) -> Result<Json> {
    s.shutdown.wait_for(std::chrono::seconds(30));
    return Json("finished");
  });
  std::promise<app::CommandResult> reply;
  ASSERT_TRUE(state.commands->invoke(state, "slow", "{}", "main", [&](app::CommandResult r) { reply.set_value(r); }));

  // A child still registered is killed.
  auto child = util::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);

  a.shutdown();
  EXPECT_TRUE(state.shutdown.is_cancelled());
  EXPECT_TRUE(worker_done);
  EXPECT_TRUE(task_done);
  EXPECT_EQ(state.tasks->running_tasks(), 0u);
  auto future = reply.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(*future.get(), Json("finished"));
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  // Nothing new starts after shutdown; a second shutdown is harmless.
  bool ran = false;
  state.tasks->spawn("late", [&](const util::runtime::CancellationToken&) -> Status {
    ran = true;
    return {};
  });
  a.shutdown();
  EXPECT_FALSE(ran);
}

// Holds whoever waits on it until open().
struct Release {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return go; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    cv.notify_all();
  }
};

// A command body and a worker that never look at the token (a call stuck in a file system that
// stopped answering): shutdown ends at its grace all the same, answers the caller, marks the job
// still running interrupted, and what was left behind can no longer write to the library.
TEST(Shutdown, EndsWithinItsGraceWhateverStillRunsAndWhatWasLeftBehindWritesNothing) {
  TempDir tmp;
  auto a = start(tmp / "data");
  auto& state = a.state();
  ASSERT_TRUE(state.db->with([](db::Conn& c) {
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
        "created_at, updated_at) VALUES ('stuck-job', 'stuck', '/tmp/a.wav', 'en', 0, 2, 'running', 1, 1)");
  }));

  auto release = std::make_shared<Release>();
  std::promise<Status> late_write;
  state.commands->add("stuck", app::Dispatch::task, {},
                      [&, release](const app::CommandArgs&, app::AppState& s) -> Result<Json> {
                        release->wait();
                        late_write.set_value(s.db->with([](db::Conn& c) -> Status {
                          TRY(c.execute("UPDATE jobs SET name = 'written late' WHERE id = 'stuck-job'"));
                          return {};
                        }));
                        return Json("finished");
                      });
  std::atomic<bool> worker_done = false;
  state.tasks->start_worker("stuck-worker", [release, &worker_done](const util::runtime::CancellationToken&) {
    release->wait();
    worker_done = true;
  });
  std::promise<app::CommandResult> reply;
  ASSERT_TRUE(state.commands->invoke(state, "stuck", "{}", "main", [&](app::CommandResult r) { reply.set_value(r); }));

  // Waited for with a bound far past the grace: a shutdown that waits for the stuck work fails here.
  auto ended = std::async(std::launch::async, [&] { return startup::shutdown(state); });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    release->open();
    ended.wait();
    FAIL() << "shutdown waited for work that never looks at its token";
  }
  EXPECT_FALSE(ended.get());
  auto answer = reply.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto answered = answer.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), Json("command stuck stopped: Morvane is shutting down"));
  // A call that comes after is refused without running.
  std::promise<app::CommandResult> after;
  ASSERT_TRUE(state.commands->invoke(state, "get_job", R"({"jobId":"stuck-job"})", "main",
                                     [&](app::CommandResult r) { after.set_value(r); }));
  EXPECT_EQ(after.get_future().get().error(), Json("command get_job stopped: Morvane is shutting down"));

  // Set free, the body finds the library closed; the job kept what shutdown wrote for it.
  release->open();
  auto refused = late_write.get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Status late = refused.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "db mutex: the application is shutting down");
  ASSERT_TRUE(talvora_test::eventually([&] { return worker_done.load(); }, std::chrono::seconds(60)));

  ASSERT_TRUE(talvora_test::eventually([&] { return state.commands->in_flight() == 0; }, std::chrono::seconds(60)));

  // Another connection reads the file as shutdown left it, as the next start would.
  auto reopened = db::open_library(tmp / "data");
  ASSERT_TRUE(reopened) << reopened.error();
  const auto row = reopened->with([](db::Conn& c) -> Result<std::string> {
    auto st = TRY(c.prepare("SELECT name || '|' || status || '|' || error_code FROM jobs WHERE id = 'stuck-job'"));
    TRY(st.step());
    return st.get<std::string>(0);
  });
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, "stuck|error|interrupted");
}

// A look outside the data folder that never returns (a mount that stopped answering) is left behind
// at its limit: its command has answered and ended, but its thread still runs, so shutdown does not
// answer that everything ended, and the process is ended without its destructors.
TEST(Shutdown, AnswersThatWorkIsLeftWhileALookOutsideStillRuns) {
  TempDir tmp;
  auto a = start(tmp / "data");
  auto& state = a.state();
  auto release = std::make_shared<Release>();
  state.commands->add("look", app::OwnTask{std::chrono::seconds(60)}, {},
                      [release](const app::CommandArgs& args, app::AppState&) -> Result<Json> {
                        return Json(TRY(util::outside::run(
                            "look at the mount", [release] { release->wait(); return true; }, args.cancel(),
                            args.deadline(), std::chrono::milliseconds(100))));
                      });
  std::promise<app::CommandResult> reply;
  ASSERT_TRUE(state.commands->invoke(state, "look", "{}", "main", [&](app::CommandResult r) { reply.set_value(r); }));
  const auto answered = reply.get_future().get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), Json("look at the mount: no answer within 0.1 s"));
  ASSERT_TRUE(talvora_test::eventually([&] { return state.commands->in_flight() == 0; }, std::chrono::seconds(60)));

  EXPECT_FALSE(startup::shutdown(state));
  EXPECT_GE(util::outside::work_left(), 1u);
  release->open();
  EXPECT_TRUE(util::outside::wait_for_work_left(util::runtime::deadline_in(std::chrono::seconds(60))));
}

}  // namespace
