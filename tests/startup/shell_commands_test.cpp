// The take commands through the command table, over a real library.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/run_events.hpp"
#include "db/db_state.hpp"
#include "startup/headless.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// SetUp puts a job row with this id in the library before each test.
constexpr const char* kKnown = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Has no row unless a test inserts one, so a link to it names a missing job.
constexpr const char* kUnknown = "00000000-0000-4000-8000-000000000001";

// The question mark is written only with a query: link(kKnown) ends at the id, link(kKnown,
// "t=90") ends in "?t=90".
std::string link(const std::string& id, const std::string& query = "") {
  return "morvane://job/" + id + (query.empty() ? "" : "?" + query);
}

class PendingCommands : public testing::Test {
 protected:
  void SetUp() override {
    auto started = startup::headless_start({.data_dir = tmp.path() / "data", .start_background_tasks = false});
    ASSERT_TRUE(started) << started.error();
    app = std::make_unique<startup::HeadlessApp>(std::move(*started));
    insert_job(kKnown);
  }

  app::AppState& state() { return app->state(); }
  // The application's own table, as the front end reaches it.
  const app::CommandTable& table() { return *state().commands; }

  void insert_job(const std::string& id) {
    // The one bound value fills both id and name, so a job is named after its id.
    auto done = state().db->with([&](db::Conn& c) {
      return c.execute(
          "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
          "created_at, updated_at) VALUES (?1, ?1, '/tmp/a.wav', 'en', 0, 2, 'done', 1, 1)",
          id);
    });
    ASSERT_TRUE(done) << done.error();
  }

  // Links and files go in through the same call; which queue each one reaches shows only in what
  // the two take commands answer.
  void deliver(const std::vector<std::string>& urls) { app::handle_opened_urls(app::run_event_context(state()), urls); }

  // The answer as compact JSON text, or the error text.
  std::string call(std::string_view name, std::string_view payload = "{}") {
    auto reply = table().call(state(), name, payload);
    // An error value that is not a JSON string makes get throw, which fails the test instead of
    // giving a misleading text.
    if (!reply) return "error: " + reply.error().get<std::string>();
    return reply->dump();
  }

  // Declared before app, so the back end is destroyed first and its data folder is removed after
  // it.
  talvora_test::TempDir tmp;
  std::unique_ptr<startup::HeadlessApp> app;
};

TEST_F(PendingCommands, DispatchKinds) {
  // The other tests read their reply straight from table().call and look at no dispatch kind, so a
  // changed kind shows up only here.
  EXPECT_EQ(table().dispatch_of("take_pending_job_links"), app::Dispatch::task);
  EXPECT_EQ(table().dispatch_of("take_pending_open_files"), app::Dispatch::sync);
  EXPECT_EQ(table().dispatch_of("export_diagnostics"), app::Dispatch::own_task);
}

TEST_F(PendingCommands, JobLinksToUnknownJobsAreDroppedAndTheRestAnsweredInOrder) {
  // The unknown job sits second, so the answer shows both the drop and the kept order. A link
  // without t is answered with 0.0 seconds.
  deliver({link(kKnown, "t=90"), link(kUnknown, "t=3"), link(kKnown), link(kKnown, "t=12.5")});

  // Capture begins after delivery, so the message has to come from the take call: jobs are looked
  // up on collection, not on arrival.
  CaptureStderr();
  const auto answer = call("take_pending_job_links");
  const auto log = GetCapturedStderr();
  EXPECT_EQ(answer, std::string(R"([{"job_id":")") + kKnown + R"(","seconds":90.0},{"job_id":")" + kKnown +
                        R"(","seconds":0.0},{"job_id":")" + kKnown + R"(","seconds":12.5}])");
  EXPECT_NE(log.find(std::string("morvane:// link names a job that is not in the library job_id=\"") + kUnknown),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not in the library job_id=\"" + std::string(kKnown)), std::string::npos) << log;

  // Taken once: the queue is empty now, and a dropped link does not come back when its job does.
  insert_job(kUnknown);
  EXPECT_EQ(call("take_pending_job_links"), "[]");
}

TEST_F(PendingCommands, LinkToAJobDeletedBeforeCollectionIsNotAnswered) {
  deliver({link(kKnown, "t=1")});
  // The job still existed when the link arrived, so a check made at that point alone would let
  // this link through.
  auto deleted = state().db->with([&](db::Conn& c) { return c.execute("DELETE FROM jobs WHERE id = ?1", kKnown); });
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(call("take_pending_job_links"), "[]");
}

TEST_F(PendingCommands, EmptyQueueIsAnsweredWithoutTheDatabase) {
  auto guard = state().db->lock();
  ASSERT_TRUE(guard) << guard.error();
  // This thread holds the database lock while another runs the command; a command that needed the
  // database would stay blocked.
  auto answer = std::async(std::launch::async, [&] { return call("take_pending_job_links"); });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  { auto release = std::move(*guard); }
  // Checked after the lock is released, so even a blocked command can finish and get() does not
  // hang.
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.get(), "[]");
}

TEST_F(PendingCommands, OpenFilesAreTakenOnceInArrivalOrder) {
  // Delivered against alphabetical order, so a sorted answer would fail.
  deliver({"file:///tmp/b.wav", "file:///tmp/a.wav"});
  EXPECT_EQ(call("take_pending_open_files"), R"(["/tmp/b.wav","/tmp/a.wav"])");
  EXPECT_EQ(call("take_pending_open_files"), "[]");
  EXPECT_EQ(call("take_pending_job_links"), "[]");  // files are not links
}

}  // namespace
