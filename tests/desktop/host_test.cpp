// The real executable: under a private X server with windows, and without a display.
#include <gtest/gtest.h>
#include <signal.h>
#include "test_paths.h"

#include <fstream>
#include <iostream>
#include <thread>

#include "harness.hpp"
#include "support/test_support.hpp"

namespace {

using namespace desktop_test;

// The job id and the 12.5 seconds both come back in the log lines that the tests look for.
constexpr const char* kLink = "morvane://job/3f2504e0-4f89-11d3-9a0c-0305e82c3301?t=12.5";

// Gives each test its own temporary directory for logs, settings and data. Two starts within one
// test share these folders, so the second one looks in the same places as the first.
class HostRun : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) {
    write_host_leak_suppressions(dir_ / "lsan.supp");
    // An empty value here means that environment_with removes the variable, so by default the host
    // doesn't inherit the session bus address of the desktop running the tests.
    std::map<std::string, std::string> changes = {
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"TALVORA_LOG", "info,talvora_offline_lib::desktop=debug"},
        {"NO_COLOR", "1"},
        {"LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0"},
        {"TALVORA_UI_DIR", talvora_test::fixture("desktop_page").string()},
    };
    changes.merge(own_folders(dir_.path()));
    // Applied last so that a test's own values win, such as a private bus address in place of the
    // empty one.
    for (const auto& [k, v] : extra) changes[k] = v;
    return environment_with(changes);
  }

  talvora_test::TempDir dir_;
};

// Chooses an entry of the tray item's menu the way a panel does.
bool click_tray_entry(const SessionBus& bus, pid_t app, const std::string& label) {
  auto name = bus.name_of(app);
  if (!name) return false;
  const std::string path = "/org/ayatana/NotificationItem/talvora_offline/Menu";
  // Asks for the entire menu: parent 0 is the root, depth -1 has no limit and the empty list
  // selects all properties. The double dash keeps gdbus from reading -1 as an option.
  auto layout = bus.gdbus("call --session --dest " + *name + " --object-path " + path +
                          " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'");
  if (!layout) return false;
  // Entries read "(<id>, {'label': <'<label>'>}": take the id in front of the label.
  const auto at = layout->find("'label': <'" + label + "'>");
  if (at == std::string::npos) return false;
  // The nearest "<(" before the label opens its entry. In "<(3, {'label': ..." the id starts two
  // characters after open and ends before the comma, which gives "3".
  const auto open = layout->rfind("<(", at);
  const std::string id = layout->substr(open + 2, layout->find(',', open) - open - 2);
  // True only says that the call went through. Callers still have to wait for the window or
  // process to change.
  return bus.gdbus("call --session --dest " + *name + " --object-path " + path +
                   " --method com.canonical.dbusmenu.Event -- " + id + " clicked '<0>' 0")
      .has_value();
}

// Tries 100 times with 100 ms between, so about ten seconds plus the lookups. A window that
// doesn't exist satisfies neither value: waiting for false needs a window that is there but
// hidden.
bool wait_viewable(const std::string& display, const std::string& role, bool viewable) {
  for (int i = 0; i < 100; ++i) {
    auto w = find_window(display, role);
    if (w && w->viewable == viewable) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(HostRun, WindowsPagesBridgeTrayAndSecondStart) {
  if (!Xvfb::binary()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  // The server and the bus are declared before the host process, so they are destroyed after it
  // and the host doesn't lose its display first.
  Xvfb x(dir_ / "xvfb.log");
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  SessionBus bus;
  if (!bus.ready()) std::cerr << "no dbus-daemon: the tray's menu is not exercised, the host quits by signal\n";
  const auto log = dir_ / "first.log";
  // Without a bus its address is empty, which removes the variable again.
  Child first({TALVORA_EXE}, env({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}), log);

  // find_window takes a single look without waiting, so the log must first show that the host is
  // up and its pages are loaded.
  ASSERT_TRUE(wait_for_lines(log, "desktop host running")) << talvora_test::read_file(log);
  for (const char* window : {"main", "meeting-popup", "dictation-widget"}) {
    EXPECT_TRUE(wait_for_lines(log, std::string("page loaded window=\"") + window)) << window;
  }

  // The main window is up at its size; the two small windows are hidden, transparent, in place.
  auto main = find_window(x.display(), "main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->viewable);
  EXPECT_EQ(main->title, "Talvora Morvane");
  EXPECT_EQ(main->width, 1550);
  EXPECT_EQ(main->height, 970);
  auto widget = find_window(x.display(), "dictation-widget");
  ASSERT_TRUE(widget);
  EXPECT_FALSE(widget->viewable);
  EXPECT_EQ(widget->title, "Talvora Dictation");
  // A 32-bit window has an alpha channel, which the transparent background needs.
  EXPECT_EQ(widget->depth, 32);
  EXPECT_EQ(widget->x, 840);  // 1920 / 2 - 240 / 2
  EXPECT_EQ(widget->y, 80);
  // The popup may be absent from the lookup, but if it is found it must be hidden.
  if (auto popup = find_window(x.display(), "meeting-popup")) {
    EXPECT_FALSE(popup->viewable);
  }

  // The page calls a command and a host call it may not make; its inline script never runs.
  EXPECT_TRUE(wait_for_lines(log, "ipc call answered command=\"take_pending_open_files\" ok=true"));
  EXPECT_TRUE(wait_for_lines(log, "ipc call answered command=\"plugin:shell|open\" ok=false"));
  // Checked after both answers have arrived, so the page's permitted script is known to have run
  // by then.
  EXPECT_EQ(count_lines(log, "inline_script_ran"), 0u);

  // Closing the main window only hides it; the tray item brings it back.
  ASSERT_TRUE(request_close(x.display(), main->id));
  EXPECT_TRUE(wait_viewable(x.display(), "main", false));
  EXPECT_TRUE(first.running());
  if (bus.ready()) {
    EXPECT_TRUE(click_tray_entry(bus, first.pid(), "Show Talvora Morvane"));
    EXPECT_TRUE(wait_viewable(x.display(), "main", true));
    // The id found at the start is used again, because hiding and showing the window keeps the
    // same X window.
    ASSERT_TRUE(request_close(x.display(), main->id));
    EXPECT_TRUE(wait_viewable(x.display(), "main", false));
  }

  // A second start hands its link over and ends; the link is queued, the main window comes back,
  // and the page, told by the event, collects the queue.
  Child second({TALVORA_EXE, kLink}, env({{"DISPLAY", x.display()}}), dir_ / "second.log");
  // The second process has to end by itself with status 0 while the first keeps running.
  EXPECT_EQ(second.wait(60s), 0) << talvora_test::read_file(dir_ / "second.log");
  EXPECT_TRUE(wait_for_lines(log, "morvane:// job link queued job_id=\"3f2504e0-4f89-11d3-9a0c-0305e82c3301\""));
  EXPECT_TRUE(wait_for_lines(log, "ipc call answered command=\"take_pending_job_links\" ok=true"));
  // The window was hidden before the second start, so seeing it now shows that the link brought it
  // back.
  EXPECT_TRUE(wait_viewable(x.display(), "main", true));

  // Quit from the tray (or, without a session bus, by signal): status 0 either way.
  if (bus.ready()) {
    EXPECT_TRUE(click_tray_entry(bus, first.pid(), "Quit Talvora Morvane"));
  } else {
    first.signal(SIGTERM);
  }
  EXPECT_EQ(first.wait(60s), 0) << talvora_test::read_file(log);
  EXPECT_EQ(count_lines(log, "desktop host stopped exit_code=0"), 1u);
  // The instance socket must be gone after a normal stop.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "com.talvora.offline" / "talvora-instance.sock"));
}

TEST_F(HostRun, BackgroundStartShowsNoWindow) {
  if (!Xvfb::binary()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  Xvfb x(dir_ / "xvfb.log");
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  const auto log = dir_ / "first.log";
  Child first({TALVORA_EXE, "--background"}, env({{"DISPLAY", x.display()}}), log);
  // The page loads even though its window stays hidden, so this line marks the point from which
  // the windows can be checked.
  ASSERT_TRUE(wait_for_lines(log, "page loaded window=\"main\"")) << talvora_test::read_file(log);
  EXPECT_EQ(count_lines(log, "desktop host running background=true"), 1u);
  for (const char* role : {"main", "meeting-popup", "dictation-widget"}) {
    // A window that isn't found passes as well, since the test only rules out visible ones.
    if (auto w = find_window(x.display(), role)) {
      EXPECT_FALSE(w->viewable) << role;
    }
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << talvora_test::read_file(log);
}

TEST_F(HostRun, SecondStartWithoutDisplayReachesTheRunningOne) {
  const auto log = dir_ / "first.log";
  // Both display variables are removed, which makes the host run headless. This test therefore
  // needs no Xvfb and doesn't skip without it.
  Child first({TALVORA_EXE}, env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), log);
  ASSERT_TRUE(wait_for_lines(log, "running headless")) << talvora_test::read_file(log);

  // Passes two links in one start: the job link must be queued with its 12.5 seconds, and the
  // folder link must be ignored with one log line.
  Child second({TALVORA_EXE, kLink, "morvane://folder/3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
               env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), dir_ / "second.log");
  EXPECT_EQ(second.wait(60s), 0) << talvora_test::read_file(dir_ / "second.log");
  EXPECT_EQ(count_lines(dir_ / "second.log", "handed over to the running instance"), 1u);
  EXPECT_TRUE(wait_for_lines(log, "morvane:// job link queued job_id=\"3f2504e0-4f89-11d3-9a0c-0305e82c3301\" seconds=12.5"));
  EXPECT_EQ(count_lines(log, "ignored an morvane:// link that is not a job link"), 1u);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << talvora_test::read_file(log);
}

}  // namespace
