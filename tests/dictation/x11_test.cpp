// Dictation's X11 edge under Xvfb, driven with xdotool (XTest) as a user's keyboard would: the
// global shortcut and a grab another client already holds, the Right Ctrl watch, the focused
// window by its process id, and delivery into a small paste target that asks for the CLIPBOARD
// selection on Ctrl+V as any editor does, through the GTK clipboard on its own thread.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/clipboard.hpp"
#include "desktop/gui_thread.hpp"
#include "dictation/inject.hpp"
#include "dictation/shortcuts.hpp"
#include "platform/fake/fake_dictation_io.hpp"
#include "rig.hpp"
#include "support/child_end.hpp"
#include "util/process.hpp"

// Last: Xlib's macros (Status, None, Bool ...) would otherwise rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace dictation_test {
namespace {

using tol::platform::RawKey;

std::string run_out(const std::vector<std::string>& argv) {
  tol::util::ProcessCommand cmd;
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  tol::util::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto out = tol::util::run(cmd, options);
  return out && out->status.success() ? out->stdout_data : std::string("<failed>");
}

// A private X server for this test process; DISPLAY points at it.
class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || !tol::util::find_program("xdotool")) return;
    for (int n = 400 + static_cast<int>(::getpid() % 400); n < 1200; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      const std::string display = ":" + std::to_string(n);
      server_ = ::fork();
      if (server_ == 0) {
        // The server goes with this process: the keyboard watch keeps its connection to the end.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // -noreset: the readiness probe below disconnects, and a reset then would refuse the tests.
        ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(display.c_str())) {
          XCloseDisplay(d);
          ::setenv("DISPLAY", display.c_str(), 1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      talvora_test::end_child(server_);
      server_ = -1;
    }
  }
  void SetUp() override {
    if (server_ <= 0) GTEST_SKIP() << "Xvfb and xdotool are needed";
  }
  static inline pid_t server_ = -1;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> shortcuts;
  std::vector<RawKey> keys;
  std::vector<int> codes;
  std::size_t shortcut_count() {
    std::lock_guard lock(mutex);
    return shortcuts.size();
  }
  std::size_t key_count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

TEST_F(X11, ShortcutPressAndReleaseArriveAndAGrabHeldElsewhereIsRefused) {
  auto io = tol::platform::make_x11_dictation_io();
  Recorded seen;
  io.shortcuts->set_handler([&](const tol::platform::Shortcut& s, bool pressed) {
    std::lock_guard lock(seen.mutex);
    seen.shortcuts.emplace_back(s.key, pressed);
  });
  ASSERT_TRUE(io.shortcuts->register_shortcut(dict::kDictationShortcut));
  EXPECT_TRUE(io.shortcuts->is_registered(dict::kDictationShortcut));
  run_out({"xdotool", "key", "ctrl+shift+space"});
  ASSERT_TRUE(eventually([&] { return seen.shortcut_count() >= 2; }, std::chrono::seconds(10)));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.shortcuts, (std::vector<std::pair<std::string, bool>>{{"Space", true}, {"Space", false}}));
  }
  // With Caps Lock on the shortcut still works.
  run_out({"xdotool", "key", "Caps_Lock", "ctrl+shift+space", "Caps_Lock"});
  EXPECT_TRUE(eventually([&] { return seen.shortcut_count() >= 4; }, std::chrono::seconds(10)));
  ASSERT_TRUE(io.shortcuts->unregister_shortcut(dict::kDictationShortcut));
  EXPECT_FALSE(io.shortcuts->is_registered(dict::kDictationShortcut));

  // Another program takes the keys first.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto refused = io.shortcuts->register_shortcut(dict::kDictationShortcut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is already taken by another program");
  EXPECT_FALSE(io.shortcuts->is_registered(dict::kDictationShortcut));
  XCloseDisplay(other);
}

// Each connection of ours keeps its own X error: while focus queries fail with BadWindow on theirs
// (the active window named by the root is gone), every grab of keys another program holds is
// still refused with its BadAccess, never reported registered nor as the other's error.
TEST_F(X11, AFocusQuerysErrorNeverAnswersForAShortcutGrab) {
  auto io = tol::platform::make_x11_dictation_io();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(other, gone);
  XChangeProperty(other, DefaultRootWindow(other), XInternAtom(other, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
  XSync(other, False);

  std::atomic<bool> asking{true};
  std::atomic<int> queries{0};
  std::thread focus([&] {
    while (asking) {
      EXPECT_EQ(io.focus->frontmost_app_pid(), std::nullopt);
      ++queries;
    }
  });
  std::map<std::string, int> answers;
  for (int i = 0; i < 3000 || queries < 3000; ++i) {
    const auto got = io.shortcuts->register_shortcut(dict::kDictationShortcut);
    ++answers[got ? std::string("registered") : got.error()];
    if (got) (void)io.shortcuts->unregister_shortcut(dict::kDictationShortcut);
  }
  asking = false;
  focus.join();
  ASSERT_EQ(answers.size(), 1u) << ::testing::PrintToString(answers);
  EXPECT_EQ(answers.begin()->first, "the key combination is already taken by another program");
  XDeleteProperty(other, DefaultRootWindow(other), XInternAtom(other, "_NET_ACTIVE_WINDOW", False));
  XCloseDisplay(other);
}

TEST_F(X11, RightCtrlIsWatchedWithoutAGrab) {
  auto io = tol::platform::make_x11_dictation_io();
  ASSERT_TRUE(io.raw_keys->permitted());
  // The watch runs for the rest of the process, so what it feeds must live as long: later tests
  // press keys too.
  auto recorded = std::make_shared<Recorded>();
  Recorded& seen = *recorded;
  ASSERT_TRUE(io.raw_keys->start([recorded](const tol::platform::RawKeyEvent& e) {
    std::lock_guard lock(recorded->mutex);
    recorded->keys.push_back(e.kind);
    recorded->codes.push_back(e.code);
  }));
  // Right Ctrl as a keyboard sends it: xdotool would press Left Ctrl with it (it sets the keysym's
  // modifier), so the key itself goes through XTest here.
  Display* d = XOpenDisplay(nullptr);
  const KeyCode right_ctrl = XKeysymToKeycode(d, XK_Control_R);
  auto right = [&](bool down) {
    XTestFakeKeyEvent(d, right_ctrl, down, CurrentTime);
    XSync(d, False);
  };
  right(true);
  right(false);
  ASSERT_TRUE(eventually([&] { return seen.key_count() >= 2; }, std::chrono::seconds(10)));
  right(true);
  run_out({"xdotool", "key", "a"});
  right(false);
  XCloseDisplay(d);
  ASSERT_TRUE(eventually([&] { return seen.key_count() >= 5; }, std::chrono::seconds(10)));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.keys, (std::vector<RawKey>{RawKey::right_ctrl_down, RawKey::right_ctrl_up, RawKey::right_ctrl_down,
                                            RawKey::key_down, RawKey::right_ctrl_up}));
  dict::FnKeyReducer reducer;
  std::vector<dict::FnKeyEvent> fn;
  for (RawKey k : seen.keys)
    if (auto e = reducer.feed({k, 0})) fn.push_back(*e);
  EXPECT_EQ(fn, (std::vector<dict::FnKeyEvent>{dict::FnKeyEvent::Down, dict::FnKeyEvent::Up, dict::FnKeyEvent::Down,
                                               dict::FnKeyEvent::OtherKey}));
}

// The paste target: a window that, on Ctrl+V, asks for CLIPBOARD as UTF8_STRING and records the
// answer. It asks `delay` after the keystroke, as a busy editor does.
class PasteTarget {
 public:
  // `pastes` false: a terminal that ignores Ctrl+V.
  PasteTarget(long pid, std::chrono::milliseconds delay, bool pastes = true)
      : display_(XOpenDisplay(nullptr)), delay_(delay), pastes_on_ctrl_v_(pastes) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | PropertyChangeMask);
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    XChangeProperty(display_, window_, wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapRaised(display_, window_);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~PasteTarget() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  Window window() const { return window_; }
  int pastes() const { return pastes_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom slot = XInternAtom(display_, "PASTE_TARGET", False);
    while (!stop_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask)) {
          ++pastes_;
          if (!pastes_on_ctrl_v_) continue;
          std::this_thread::sleep_for(delay_);
          XConvertSelection(display_, clipboard, utf8, slot, window_, CurrentTime);
          XFlush(display_);
        } else if (e.type == SelectionNotify && e.xselection.property != None) {
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(display_, window_, slot, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                             &data);
          std::lock_guard lock(mutex_);
          received_.emplace_back(data ? reinterpret_cast<char*>(data) : "");
          if (data) XFree(data);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Display* display_;
  std::chrono::milliseconds delay_;
  bool pastes_on_ctrl_v_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pastes_{0};  // Ctrl+V presses seen
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// GTK's loop on a thread of its own, as the desktop host's main thread.
class GtkLoop {
 public:
  GtkLoop() {
    thread_ = std::thread([this] {
      g_setenv("NO_AT_BRIDGE", "1", FALSE);  // as the desktop host starts GTK
      gtk_init(nullptr, nullptr);
      tol::desktop::gui::mark_main_thread();
      tol::desktop::gui::set_loop_running(true);
      ready_ = true;
      gtk_main();
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~GtkLoop() {
    (void)tol::desktop::gui::post([] { gtk_main_quit(); });
    thread_.join();
    tol::desktop::gui::set_loop_running(false);
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
};

TEST_F(X11, AutoPasteReachesTheFocusedTargetThroughCtrlVAndTheClipboardComesBack) {
  GtkLoop gtk;
  auto io = tol::platform::make_x11_dictation_io();
  io.clipboard = tol::desktop::make_gtk_clipboard();
  ASSERT_TRUE(io.keys->trusted().value_or(false));
  ASSERT_TRUE(io.clipboard->write_text("earlier text"));
  EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), "earlier text");

  // Slower to ask than the paste's old fixed pause: the restore must wait for its request.
  PasteTarget target(31337, std::chrono::milliseconds(300));
  // The window manager's record of the active window (Xvfb runs none).
  Display* d = XOpenDisplay(nullptr);
  Window w = target.window();
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XSync(d, False);
  EXPECT_EQ(io.focus->frontmost_app_pid(), 31337);
  XSetInputFocus(d, DefaultRootWindow(d), RevertToParent, CurrentTime);  // focus elsewhere meanwhile
  XSync(d, False);

  const dict::PasteRequest request{"please send the report today", 31337, true};
  auto done = dict::inject_text(io, request);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(eventually([&] { return !target.received().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(target.received().front(), "please send the report today");
  EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), "earlier text");

  // Clipboard-only: the text is on the clipboard and nothing is typed.
  ASSERT_TRUE(dict::inject_text(io, {"only copied", 31337, false}));
  EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), "only copied");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(target.received().size(), 1u);
  XCloseDisplay(d);
}

// Nothing asks for the text after Ctrl+V (no window pastes, as a terminal would not): the paste
// is not confirmed and the dictated text stays on the clipboard instead of the earlier one.
TEST_F(X11, AnUnconfirmedPasteLeavesTheDictatedTextOnTheClipboard) {
  GtkLoop gtk;
  auto io = tol::platform::make_x11_dictation_io();
  io.clipboard = tol::desktop::make_gtk_clipboard();
  ASSERT_TRUE(io.clipboard->write_text("earlier text"));
  EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), "earlier text");
  Display* d = XOpenDisplay(nullptr);
  XSetInputFocus(d, DefaultRootWindow(d), RevertToParent, CurrentTime);
  XSync(d, False);
  auto done = dict::inject_text(io, {"words for a terminal", std::nullopt, true});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, dict::Delivery::left_on_clipboard);
  EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), "words for a terminal");
  XCloseDisplay(d);
}

// A clipboard manager that polls: it asks for CLIPBOARD every 20 ms from a window of its own, as
// such managers keep their history.
class ClipboardPoller {
 public:
  ClipboardPoller() : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardPoller() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  int answers() const { return answers_; }

 private:
  void run() {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom slot = XInternAtom(display_, "POLLED", False);
    while (!stop_) {
      XConvertSelection(display_, clipboard, utf8, slot, window_, CurrentTime);
      XFlush(display_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == SelectionNotify && e.xselection.property != None) {
          XDeleteProperty(display_, window_, slot);
          ++answers_;
        }
      }
    }
  }
  Display* display_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
};

// The earlier clipboard text comes back only once the focused application itself asked for the
// dictated one: a polling clipboard manager's requests after the keystroke do not count, so beside
// a terminal that ignores Ctrl+V the dictated text stays on the clipboard.
TEST_F(X11, AClipboardManagersPollsDoNotPassForTheFocusedApplicationsPaste) {
  GtkLoop gtk;
  auto io = tol::platform::make_x11_dictation_io();
  io.clipboard = tol::desktop::make_gtk_clipboard();
  ClipboardPoller manager;
  Display* d = XOpenDisplay(nullptr);
  struct Case {
    const char* label;
    long pid;
    bool target_pastes;
    dict::Delivery delivery;
    const char* left;
  };
  for (const Case& c : {Case{"terminal", 31340, false, dict::Delivery::left_on_clipboard, "dictated words"},
                        Case{"text field", 31341, true, dict::Delivery::auto_pasted, "earlier text"}}) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(io.clipboard->write_text("earlier text"));
    PasteTarget target(c.pid, std::chrono::milliseconds(50), c.target_pastes);
    Window w = target.window();
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_EQ(io.focus->frontmost_app_pid(), c.pid);
    const int polled = manager.answers();
    ASSERT_TRUE(eventually([&] { return manager.answers() > polled; }, std::chrono::seconds(10)));

    auto done = dict::inject_text(io, {"dictated words", static_cast<std::int32_t>(c.pid), true});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, c.delivery);
    EXPECT_EQ(run_out({"xclip", "-o", "-selection", "clipboard"}), c.left);
    EXPECT_TRUE(eventually([&] { return target.pastes() >= 1; }, std::chrono::seconds(10)));
    if (c.target_pastes) {
      ASSERT_TRUE(eventually([&] { return !target.received().empty(); }, std::chrono::seconds(10)));
      EXPECT_EQ(target.received().front(), "dictated words");
    }
  }
  XCloseDisplay(d);
}

// Another X client holding the whole server, as a display that stops answering would: no request
// of any other client is carried out until release(). It lets go by itself after a long while, so
// that a call that waits for the display cannot hang the test but ends with the wrong answer.
class HeldDisplay {
 public:
  HeldDisplay() : display_(XOpenDisplay(nullptr)) {
    XGrabServer(display_);
    XSync(display_, False);
    releaser_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(40), [&] { return released_; });
      XUngrabServer(display_);
      XSync(display_, False);
    });
  }
  ~HeldDisplay() {
    release();
    XCloseDisplay(display_);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    if (releaser_.joinable()) releaser_.join();
  }

 private:
  Display* display_;
  std::thread releaser_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// While the display is held an auto-paste fails at its deadline instead of waiting for the display,
// the focus query gives up too, and once the display answers again the same paste goes through.
TEST_F(X11, AnAutoPasteWhileTheDisplayIsHeldFailsAtItsDeadlineAndGoesThroughOnceItAnswers) {
  auto io = tol::platform::make_x11_dictation_io();
  auto clipboard = std::make_shared<tol::platform::FakeClipboard>();
  io.clipboard = clipboard;
  PasteTarget target(31338, std::chrono::milliseconds(0));
  Display* d = XOpenDisplay(nullptr);
  Window w = target.window();
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(io.keys->trusted().value_or(false));
  ASSERT_EQ(io.focus->frontmost_app_pid(), 31338);
  const dict::PasteRequest request{"words while held", std::nullopt, true};
  {
    HeldDisplay held;
    auto failed = dict::inject_text(io, request);
    ASSERT_FALSE(failed) << "delivered as " << static_cast<int>(*failed);
    EXPECT_EQ(failed.error().kind, dict::InjectError::Kind::KeystrokeFailed);
    EXPECT_NE(failed.error().text().find("the X display did not answer within"), std::string::npos)
        << failed.error().text();
    EXPECT_EQ(io.focus->frontmost_app_pid(), std::nullopt);
  }
  // Refused at once until the owner's thread has had the display's late answer (see below).
  EXPECT_TRUE(eventually([&] { return io.focus->frontmost_app_pid() == 31338; }, std::chrono::seconds(20)));
  auto done = dict::inject_text(io, request);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(eventually([&] { return target.pastes() == 1; }, std::chrono::seconds(10)));

  // At shutdown the services wait for the display no more, and say so.
  io.shutdown.cancel();
  auto ended = io.keys->trusted();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().find("shutdown"), std::string::npos) << ended.error();
  XCloseDisplay(d);
}

// A shortcut registration while the display is held fails at its deadline, and is not carried out
// behind the caller's back once the display answers; registered again, the shortcut works. The
// keyboard watch's probe gives up at its deadline too.
TEST_F(X11, AShortcutRegistrationWhileTheDisplayIsHeldFailsAtItsDeadlineAndIsNotCarriedOutLater) {
  auto io = tol::platform::make_x11_dictation_io();
  Recorded seen;
  io.shortcuts->set_handler([&](const tol::platform::Shortcut& s, bool pressed) {
    std::lock_guard lock(seen.mutex);
    seen.shortcuts.emplace_back(s.key, pressed);
  });
  ASSERT_TRUE(io.shortcuts->register_shortcut(dict::kEscShortcut));
  {
    HeldDisplay held;
    auto refused = io.shortcuts->register_shortcut(dict::kDictationShortcut);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the X display did not answer within"), std::string::npos) << refused.error();
    EXPECT_FALSE(io.raw_keys->permitted());
  }
  // Until the owner's thread has had the display's answer to the registration given up on, a look
  // is refused at once (the display still "does not answer"); on a loaded machine that thread may
  // not have run yet when the grab ends.
  EXPECT_TRUE(eventually([&] { return io.raw_keys->permitted(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(io.shortcuts->unregister_shortcut(dict::kEscShortcut));
  EXPECT_FALSE(io.shortcuts->is_registered(dict::kDictationShortcut));

  ASSERT_TRUE(io.shortcuts->register_shortcut(dict::kDictationShortcut));
  run_out({"xdotool", "key", "ctrl+shift+space"});
  EXPECT_TRUE(eventually([&] { return seen.shortcut_count() >= 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(io.shortcuts->unregister_shortcut(dict::kDictationShortcut));
}

// A clipboard write the caller stopped waiting for does not change the clipboard later: not when
// the GTK thread was busy elsewhere (the write was still queued), and not when the display did not
// answer while GTK took the selection.
TEST_F(X11, AClipboardWriteThatTimedOutNeverPutsItsTextOnTheClipboardLater) {
  GtkLoop gtk;
  auto clipboard = tol::desktop::make_gtk_clipboard();
  const auto paste = [] { return run_out({"xclip", "-o", "-selection", "clipboard"}); };
  // Everything posted to the GTK thread before this answer has run.
  const auto gtk_caught_up = [] {
    return tol::desktop::gui::call<int>([]() -> tol::Result<int> { return 0; }, std::chrono::seconds(60)).has_value();
  };

  ASSERT_TRUE(clipboard->write_text("earlier text"));
  std::mutex busy_mutex;
  std::condition_variable busy_cv;
  bool busy = true;
  ASSERT_TRUE(tol::desktop::gui::post([&] {
    std::unique_lock lock(busy_mutex);
    busy_cv.wait(lock, [&] { return !busy; });
  }));
  auto queued = clipboard->write_text("words behind a busy loop");
  {
    std::lock_guard lock(busy_mutex);
    busy = false;
  }
  busy_cv.notify_all();
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().find("withdrawn and the clipboard is unchanged"), std::string::npos) << queued.error();
  ASSERT_TRUE(gtk_caught_up());
  EXPECT_EQ(paste(), "earlier text");

  std::optional<HeldDisplay> held(std::in_place);
  auto in_flight = clipboard->write_text("words while held");
  held.reset();
  ASSERT_FALSE(in_flight);
  EXPECT_NE(in_flight.error().find("did not answer in time"), std::string::npos) << in_flight.error();
  ASSERT_TRUE(gtk_caught_up());
  EXPECT_NE(paste(), "words while held");
}

// Under Wayland XWayland's DISPLAY lets the X11 calls succeed, but no Wayland window sees them:
// the shortcut is not reported registered and the paste keystroke is not relied on.
TEST_F(X11, AWaylandSessionIsToldApartThoughXWaylandAnswers) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto io = tol::platform::make_x11_dictation_io();
  auto registered = io.shortcuts->register_shortcut(dict::kDictationShortcut);
  const auto unreachable = io.keys->paste_unreachable();
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("Wayland"), std::string::npos) << registered.error();
  EXPECT_FALSE(io.shortcuts->is_registered(dict::kDictationShortcut));
  ASSERT_TRUE(unreachable);
  EXPECT_NE(unreachable->find("clipboard"), std::string::npos);
  EXPECT_FALSE(tol::platform::make_x11_dictation_io().keys->paste_unreachable());
}

}  // namespace
}  // namespace dictation_test
