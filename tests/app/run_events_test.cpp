// Run events: opened URLs (files, then links), reopen and exit.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "app/run_events.hpp"
#include "util/process.hpp"

namespace {

using namespace talvora_offline_lib;
using app::JobLink;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Drives the run-event handlers with fake windows and a recording sink, then compares the pending
// queues, the emitted signals, the window calls and the log. Opened URLs are sorted into files and
// job links; each kind is queued, signalled by an event without data, and picked up later with
// take(), which is why a failed signal loses nothing. Reopening brings the main window to the
// front, an exit request runs the recording finaliser, and the exit itself kills child processes
// that still run.
constexpr const char* kId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kLink = std::string("morvane://job/") + kId;

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Fails on every emit, to show that the error stays inside the handler and does not stop the steps
// after it.
class ThrowingSink final : public app::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("sink closed"); }
};

class RunEvents : public testing::Test {
 protected:
  // Each call builds a new context over the same fixture queues, sink and windows, so state
  // carries over between calls within a test.
  app::RunEventContext ctx() {
    return {.open_files = files, .job_links = links, .events = events, .windows = &windows, .finalize_recording_on_exit = {}};
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events.events()) {
      EXPECT_EQ(e.payload_json, "null") << e.name;
      out.push_back(e.name);
    }
    return out;
  }

  app::PendingOpenFiles files;
  app::PendingJobLinks links;
  app::RecordingEventSink events;
  app::FakeWindows windows;
  // Adding "main" again registers a fresh window, so tests reassign this pointer to keep watching
  // the one the handlers will find.
  std::shared_ptr<app::FakeWindow> main = windows.add("main");
};

TEST_F(RunEvents, FilesAreQueuedAndSignalledBeforeLinks) {
  main->visible = false;
  const std::vector<std::string> urls = {kLink + "?t=4", "file:///tmp/a%20b.wav", "https://example.org/",
                                         "morvane://job/nope", "file:///tmp/c.mp3"};
  CaptureStderr();
  app::handle_opened_urls(ctx(), urls);
  const auto log = GetCapturedStderr();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"open-files", "open-job-link"}));
  EXPECT_EQ(files.take(), (std::vector<std::string>{"/tmp/a b.wav", "/tmp/c.mp3"}));
  EXPECT_EQ(links.take(), (std::vector<JobLink>{{kId, 4}}));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(count_of(log, "files handed over by the OS count=2"), 1u) << log;
  EXPECT_EQ(count_of(log, "ignored an morvane:// link that is not a job link"), 1u) << log;
  EXPECT_EQ(count_of(log, std::string("morvane:// job link queued job_id=\"") + kId + "\" seconds=4"), 1u) << log;
}

TEST_F(RunEvents, RepeatsArePendingOnceButEveryDeliveryIsSignalled) {
  app::handle_opened_urls(ctx(), std::vector<std::string>{kLink + "?t=4", "file:///tmp/a.wav", "file:///tmp/a.wav"});
  app::handle_opened_urls(ctx(), std::vector<std::string>{kLink + "?t=4", kLink + "?t=9", "file:///tmp/a.wav"});

  EXPECT_EQ(files.take(), (std::vector<std::string>{"/tmp/a.wav"}));
  EXPECT_EQ(links.take(), (std::vector<JobLink>{{kId, 4}, {kId, 9}}));  // another time is another link
  // Signals go out once per kind and call, not once per URL: the second call brings two links but
  // adds one open-job-link.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"open-files", "open-job-link", "open-files", "open-job-link"}));
}

TEST_F(RunEvents, NothingUsableChangesNothing) {
  CaptureStderr();
  app::handle_opened_urls(ctx(), std::vector<std::string>{"https://example.org/", "mailto:someone@example.org"});
  EXPECT_EQ(GetCapturedStderr(), "");

  // Refused links are logged, one line each, and signal nothing.
  CaptureStderr();
  app::handle_opened_urls(ctx(), std::vector<std::string>{kLink + "?t=-3", kLink + "?t=1e2"});
  const auto log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "ignored an morvane:// link that is not a job link"), 2u) << log;

  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(files.take().empty());
  EXPECT_TRUE(links.take().empty());
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(RunEvents, MainWindowIsShownOnlyWhenNotKnownToBeVisible) {
  struct Case {
    bool visible;
    std::string visible_error;
    std::vector<std::string> calls;
  };
  // In the third case the window is visible but the query fails; an unknown state counts as
  // hidden, so show is called.
  const std::vector<Case> cases = {
      {true, "", {"is_visible", "set_focus"}},
      {false, "", {"is_visible", "show", "set_focus"}},
      {true, "no answer", {"is_visible", "show", "set_focus"}},
  };
  for (const auto& c : cases) {
    // A fresh window starts with an empty call list; otherwise the calls of earlier cases would
    // pile up in the comparison.
    main = windows.add("main");
    main->visible = c.visible;
    main->visible_error = c.visible_error;
    app::accept_opened_files(ctx(), std::vector<std::string>{"/tmp/x.wav"});
    EXPECT_EQ(main->calls, c.calls);
  }

  // Without a main window (or any windows) the queue and the signal still happen.
  windows.remove("main");
  events.clear();
  app::accept_opened_files(ctx(), std::vector<std::string>{"/tmp/y.wav"});
  auto headless = ctx();
  headless.windows = nullptr;
  app::accept_opened_files(headless, std::vector<std::string>{"/tmp/z.wav"});
  EXPECT_EQ(event_names(), (std::vector<std::string>{"open-files", "open-files"}));
  // The loop delivered /tmp/x.wav three times and nothing emptied the queue since, so it is
  // pending once, ahead of the later files.
  EXPECT_EQ(files.take(), (std::vector<std::string>{"/tmp/x.wav", "/tmp/y.wav", "/tmp/z.wav"}));
}

TEST_F(RunEvents, EmptyFileListDoesNothingAndFailedEmitIsLogged) {
  app::accept_opened_files(ctx(), std::vector<std::string>{});
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(main->calls.empty());

  ThrowingSink broken;
  app::RunEventContext failing{.open_files = files, .job_links = links, .events = broken, .windows = &windows};
  CaptureStderr();
  // Both kinds are sent in one call, so the failed file signal must not keep the link from being
  // queued and signalled.
  app::handle_opened_urls(failing, std::vector<std::string>{"file:///tmp/a.wav", kLink});
  const auto log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "failed to emit open-files: sink closed"), 1u) << log;
  EXPECT_EQ(count_of(log, "failed to emit open-job-link: sink closed"), 1u) << log;
  EXPECT_EQ(links.take().size(), 1u);  // queued all the same
}

TEST_F(RunEvents, ReopenShowsAndFocusesAndLogsFailures) {
  main->visible = false;
  app::handle_run_event(ctx(), app::ReopenEvent{});
  EXPECT_EQ(main->calls, (std::vector<std::string>{"is_visible", "show", "set_focus"}));

  main = windows.add("main");
  app::handle_reopen(ctx());
  EXPECT_EQ(main->calls, (std::vector<std::string>{"is_visible", "set_focus"}));

  main = windows.add("main");
  main->visible = false;
  main->show_error = "no display";
  // With both errors set, two log lines are expected: focus is still tried after show has failed.
  main->focus_error = "refused";
  CaptureStderr();
  app::handle_reopen(ctx());
  auto log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "Dock reopen: failed to show main window: no display"), 1u) << log;
  EXPECT_EQ(count_of(log, "Dock reopen: failed to focus main window: refused"), 1u) << log;

  windows.remove("main");
  CaptureStderr();
  app::handle_reopen(ctx());
  log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "Dock reopen: main window missing from registry — was it destroyed?"), 1u) << log;
}

TEST_F(RunEvents, ExitRequestedWaitsForTheRecordingFinalisation) {
  int finalised = 0;
  auto c = ctx();
  c.finalize_recording_on_exit = [&] { ++finalised; };
  app::handle_run_event(c, app::ExitRequestedEvent{});
  app::handle_run_event(c, app::OtherRunEvent{});
  // The count is read as soon as the calls return, so the finaliser must have run inside the
  // handler; the other event adds nothing.
  EXPECT_EQ(finalised, 1);
  app::handle_run_event(ctx(), app::ExitRequestedEvent{});  // nothing to finalise
}

TEST(RunEventExit, KillsEveryRegisteredChildAndLogsOnlyWhenThereWereSome) {
  std::vector<util::Child> children;
  for (int i = 0; i < 2; ++i) {
    // The sleep must outlast the test up to the exit event, as a child that had already ended
    // would not be counted in killed=2.
    auto child = util::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }

  app::PendingOpenFiles files;
  app::PendingJobLinks links;
  app::RecordingEventSink events;
  CaptureStderr();
  app::handle_run_event({.open_files = files, .job_links = links, .events = events}, app::ExitEvent{});
  auto log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "stopped ffmpeg children still running at exit killed=2"), 1u) << log;
  for (auto& child : children) {
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    // Signal 9 is SIGKILL, so the child was killed and did not simply finish its sleep.
    EXPECT_EQ(status->signal, 9);
  }

  CaptureStderr();
  // The children are dead and waited for by now, so a second exit finds none, returns 0 and logs
  // nothing.
  EXPECT_EQ(app::handle_exit(), 0u);
  log = GetCapturedStderr();
  EXPECT_EQ(log, "");
}

}  // namespace
