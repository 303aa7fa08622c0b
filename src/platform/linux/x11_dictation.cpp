// Dictation's X11 edge: EWMH focus, XTest paste keystroke, XGrabKey global shortcuts and the
// XInput2 raw keyboard watch. Each piece opens its own display connection and guards it with its
// own mutex, so none of them shares Xlib state with GTK's connection.
#include "platform/dictation_io.hpp"
#include "util/log.hpp"

// Xlib's `Status` macro would rename our result type: its headers come after ours and the macro goes.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talvora_offline_lib::platform {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::platform::x11";

// A Wayland session, even one whose XWayland sets DISPLAY: an X11 grab or XTest keystroke there
// reaches XWayland windows at most, never the Wayland ones.
bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

constexpr std::string_view kWaylandText =
    "on Wayland global shortcuts and typed paste do not reach other programs; dictate from the window and "
    "paste the text from the clipboard";

std::string no_display_text() {
  if (wayland_session()) return fmt::format("no X11 display: {}", kWaylandText);
  return "no X11 display";
}

// ---- X errors: a grab that another client holds fails asynchronously with BadAccess. The handler
// records errors of our own connections, each connection's apart (a focus query's BadWindow on one
// must not clear a grab's BadAccess on another), and hands every other one to the handler it
// replaced (GDK's).

// Our own connections and the last error code of each. Never destroyed: a call's thread that was
// given up on, or that is still letting go of its connection as the process exits, closes the
// connection whenever Xlib returns, which may be after the process's statics are gone.
struct ErrorBook {
  std::mutex mutex;
  std::map<Display*, int> last;
};
ErrorBook& error_book() {
  static ErrorBook* const book = new ErrorBook;
  return *book;
}
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    ErrorBook& book = error_book();
    std::lock_guard lock(book.mutex);
    if (const auto own = book.last.find(display); own != book.last.end()) {
      own->second = event->error_code;
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

Display* open_own_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  ErrorBook& book = error_book();
  std::lock_guard lock(book.mutex);
  book.last[display] = 0;
  static std::once_flag installed;
  std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  return display;
}

void close_own_display(Display* display) {
  XCloseDisplay(display);
  ErrorBook& book = error_book();
  std::lock_guard lock(book.mutex);
  book.last.erase(display);
}

// Runs `fn`, syncs and answers the X error code it caused on `display` (0 for none). The caller
// holds the display's own mutex.
template <typename F>
int with_error_trap(Display* display, F&& fn) {
  XSync(display, False);
  ErrorBook& book = error_book();
  {
    std::lock_guard lock(book.mutex);
    book.last[display] = 0;
  }
  fn();
  XSync(display, False);
  std::lock_guard lock(book.mutex);
  return book.last[display];
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

// ---- calls with a deadline. Xlib waits for the server's answer without a time limit, and a client
// that holds the server (XGrabServer) or a display that hangs stops every other client's requests.
// So every call of these services that waits for an answer runs on a thread of its own, and the
// caller stops waiting at the deadline or at shutdown. The focus and keystroke services then drop
// the connection (its thread closes it once the call returns, and the next call opens a new one);
// the shortcuts and the keyboard watch keep theirs, which hold the grabs and read the events. A
// call given up on does not go on to act once the display answers.

constexpr auto kDisplayDeadline = std::chrono::seconds(3);
constexpr std::string_view kShutdownText = "the wait for the X display was ended by shutdown";

std::string wait_ended_text(util::runtime::WaitError why) {
  if (why == util::runtime::WaitError::cancelled) return std::string(kShutdownText);
  return fmt::format("the X display did not answer within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(kDisplayDeadline).count());
}

// Runs work on a thread of its own (which keeps `keep` alive) and waits for its answer until the
// deadline or shutdown. When the caller stops waiting, `given_up` turns true for the work, which
// must then not go on to act.
template <typename T>
Result<T> run_bounded(const util::runtime::CancellationToken& shutdown, std::shared_ptr<void> keep,
                      std::function<Result<T>(const std::atomic<bool>& given_up)> work) {
  if (shutdown.is_cancelled()) return err(std::string(kShutdownText));
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<Result<T>> value;
    std::atomic<bool> given_up{false};
  };
  auto answer = std::make_shared<Answer>();
  std::thread([keep = std::move(keep), answer, work = std::move(work)] {
    Result<T> value = work(answer->given_up);
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(value);
    answer->cv.notify_all();
  }).detach();
  std::unique_lock lock(answer->mutex);
  const auto why = util::runtime::wait_on(answer->cv, lock, shutdown, util::runtime::deadline_in(kDisplayDeadline),
                                          [&] { return answer->value.has_value(); });
  if (!why) return std::move(*answer->value);
  answer->given_up = true;
  return err(wait_ended_text(*why));
}

// One display connection and what was looked up on it.
struct Link {
  Display* display = nullptr;
  Atom active = None, wm_pid = None;
  ~Link() {
    if (display) close_own_display(display);
  }
};

class BoundedDisplay {
 public:
  explicit BoundedDisplay(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  // Runs fn on the connection (fn opens it when link.display is null) as run_bounded does. The
  // caller serialises its calls.
  template <typename T>
  Result<T> call(std::function<Result<T>(Link&, const std::atomic<bool>& given_up)> fn) {
    auto link = link_ ? link_ : std::make_shared<Link>();
    auto answer = run_bounded<T>(shutdown_, link, [link, fn = std::move(fn)](const std::atomic<bool>& given_up) {
      return fn(*link, given_up);
    });
    // After an error the connection goes (once its call has returned): one given up on may still
    // have a call in flight, and is never used again.
    link_ = answer ? link : nullptr;
    return answer;
  }

 private:
  util::runtime::CancellationToken shutdown_;
  std::shared_ptr<Link> link_;
};

// ---- focus

std::optional<unsigned long> window_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &items, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (items >= 1 && format == 32) value = reinterpret_cast<unsigned long*>(data)[0];
  XFree(data);
  return value;
}

class X11Focus final : public FocusTracker {
 public:
  explicit X11Focus(util::runtime::CancellationToken shutdown) : display_(std::move(shutdown)) {}

  std::optional<std::int32_t> frontmost_app_pid() override {
    std::lock_guard lock(mutex_);
    using Found = std::optional<std::pair<std::int32_t, Window>>;
    auto found = display_.call<Found>([](Link& link, const std::atomic<bool>&) -> Result<Found> {
      if (!connect(link)) return err(no_display_text());
      Display* display = link.display;
      Window window = None;
      int trapped = with_error_trap(display, [&] {
        if (auto active = window_property(display, DefaultRootWindow(display), link.active, XA_WINDOW))
          window = static_cast<Window>(*active);
      });
      if (trapped || window == None) return Found();
      std::optional<unsigned long> pid;
      trapped = with_error_trap(display, [&] { pid = window_property(display, window, link.wm_pid, XA_CARDINAL); });
      if (trapped || !pid || *pid == 0) return Found();
      return Found(std::pair(static_cast<std::int32_t>(*pid), window));
    });
    if (!found) {
      TLOG_WARN(kLogTarget, fmt::format("dictation: the focused window is unknown: {}", found.error()));
      return std::nullopt;
    }
    if (!*found) return std::nullopt;
    windows_[(*found)->first] = (*found)->second;
    return (*found)->first;
  }

  bool activate_app_by_pid(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(pid);
    if (found == windows_.end()) return false;
    const Window window = found->second;
    enum class Outcome { activated, gone, refused };
    auto done = display_.call<Outcome>([pid, window](Link& link, const std::atomic<bool>& given_up) -> Result<Outcome> {
      if (!connect(link)) return err(no_display_text());
      Display* display = link.display;
      // The window must still exist and still belong to that process.
      std::optional<unsigned long> owner;
      if (with_error_trap(display, [&] { owner = window_property(display, window, link.wm_pid, XA_CARDINAL); }) ||
          !owner || static_cast<std::int32_t>(*owner) != pid) {
        return Outcome::gone;
      }
      // The display answered late: the caller has moved on, and the focus stays where it is.
      if (given_up) return Outcome::refused;
      const int trapped = with_error_trap(display, [&] {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = link.active;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a request on the user's behalf
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        // Without a window manager nobody answers the message: give the window the focus directly.
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
      });
      return trapped == 0 ? Outcome::activated : Outcome::refused;
    });
    if (!done) {
      TLOG_WARN(kLogTarget, fmt::format("dictation: the target window was not brought back: {}", done.error()));
      return false;
    }
    if (*done == Outcome::gone) windows_.erase(pid);
    return *done == Outcome::activated;
  }

 private:
  static bool connect(Link& link) {
    if (link.display) return true;
    link.display = open_own_display();
    if (!link.display) return false;
    link.active = XInternAtom(link.display, "_NET_ACTIVE_WINDOW", False);
    link.wm_pid = XInternAtom(link.display, "_NET_WM_PID", False);
    return true;
  }
  std::mutex mutex_;
  BoundedDisplay display_;
  std::map<std::int32_t, Window> windows_;
};

// ---- XTest paste keystroke

class X11Keys final : public KeySender {
 public:
  explicit X11Keys(util::runtime::CancellationToken shutdown) : display_(std::move(shutdown)) {}

  Result<bool> trusted() override {
    std::lock_guard lock(mutex_);
    return display_.call<bool>([](Link& link, const std::atomic<bool>&) -> Result<bool> { return connect(link); });
  }

  Status paste_keystroke() override {
    std::lock_guard lock(mutex_);
    auto typed = display_.call<bool>([](Link& link, const std::atomic<bool>& given_up) -> Result<bool> {
      if (!connect(link))
        return err(link.display ? std::string("the X server has no XTest extension") : no_display_text());
      Display* display = link.display;
      const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
      const KeyCode v = XKeysymToKeycode(display, XK_v);
      if (!ctrl) return err("keycode Control_L event failed");
      if (!v) return err("keycode v event failed");
      // The server answers now, or the keystroke is not sent: a paste the caller gave up on must
      // not arrive once the display answers again.
      XSync(display, False);
      if (given_up) return false;
      XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
      XTestFakeKeyEvent(display, v, True, CurrentTime);
      XTestFakeKeyEvent(display, v, False, CurrentTime);
      XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
      XSync(display, False);
      return true;
    });
    if (!typed) return err(typed.error());
    return {};
  }

  std::optional<std::string> paste_unreachable() override {
    if (wayland_session()) return std::string(kWaylandText);
    return std::nullopt;
  }

 private:
  static bool connect(Link& link) {
    if (!link.display) link.display = open_own_display();
    if (!link.display) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(link.display, &event_base, &error_base, &major, &minor);
  }
  std::mutex mutex_;
  BoundedDisplay display_;
};

// ---- global shortcuts

KeySym keysym_of(const std::string& key) {
  if (key == "Space") return XK_space;
  if (key == "Escape") return XK_Escape;
  return XStringToKeysym(key.c_str());
}

unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int m = 0;
  if (modifiers & Shortcut::ctrl) m |= ControlMask;
  if (modifiers & Shortcut::shift) m |= ShiftMask;
  if (modifiers & Shortcut::alt) m |= Mod1Mask;
  if (modifiers & Shortcut::super) m |= Mod4Mask;
  return m;
}

unsigned int modifier_mask_of(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (!code) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned int mask = 0;
  for (int mod = 0; mod < 8; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == code) mask |= 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// Registration and release run on a thread of their own, as the bounded calls above do, but on
// the connection that holds the grabs and reads the key events: a call the caller stopped waiting
// for finishes once the display answers and leaves no grab behind that the caller was told failed.
// The list of registered shortcuts has a lock of its own, so questions about it never wait for the
// display.
class X11Shortcuts final : public GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
 public:
  explicit X11Shortcuts(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  ~X11Shortcuts() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
  }

  void set_handler(Handler handler) override {
    std::lock_guard lock(list_mutex_);
    handler_ = std::move(handler);
  }

  Status register_shortcut(const Shortcut& shortcut) override {
    // XWayland would take the grab and report it registered, though no Wayland window's keys
    // ever reach it.
    if (wayland_session()) return err(fmt::format("Wayland session: {}", kWaylandText));
    if (is_registered(shortcut)) return {};
    return bounded([shortcut](X11Shortcuts& self, const std::atomic<bool>& given_up) { return self.grab(shortcut, given_up); });
  }

  Status unregister_shortcut(const Shortcut& shortcut) override {
    if (!is_registered(shortcut)) return {};
    return bounded([shortcut](X11Shortcuts& self, const std::atomic<bool>& given_up) { return self.ungrab(shortcut, given_up); });
  }

  bool is_registered(const Shortcut& shortcut) override {
    std::lock_guard lock(list_mutex_);
    return std::ranges::find(registered_, shortcut) != registered_.end();
  }

 private:
  using Work = std::function<Status(X11Shortcuts&, const std::atomic<bool>& given_up)>;

  // Runs work with the display's lock on a thread of its own, and waits for it until the deadline
  // or shutdown.
  Status bounded(Work work) {
    auto done = run_bounded<bool>(shutdown_, shared_from_this(),
                                  [this, work = std::move(work)](const std::atomic<bool>& given_up) -> Result<bool> {
                                    std::lock_guard lock(x_mutex_);
                                    TRY(work(*this, given_up));
                                    return true;
                                  });
    if (!done) return err(done.error());
    return {};
  }

  // With x_mutex_ held.
  Status grab(const Shortcut& shortcut, const std::atomic<bool>& given_up) {
    if (!connect()) return err(no_display_text());
    if (is_registered(shortcut)) return {};
    const KeyCode code = XKeysymToKeycode(display_, keysym_of(shortcut.key));
    if (!code) return err(fmt::format("no key for {}", shortcut.key));
    const Window root = DefaultRootWindow(display_);
    const auto release = [&] {
      with_error_trap(display_, [&] {
        for (unsigned int locks : lock_combinations()) XUngrabKey(display_, code, x_modifiers(shortcut.modifiers) | locks, root);
      });
    };
    // The server answers now, or nothing is grabbed.
    XSync(display_, False);
    if (given_up) return err("given up");
    const int trapped = with_error_trap(display_, [&] {
      for (unsigned int locks : lock_combinations())
        XGrabKey(display_, code, x_modifiers(shortcut.modifiers) | locks, root, False, GrabModeAsync, GrabModeAsync);
    });
    if (trapped || given_up) {
      release();
      if (given_up) return err("given up");
      if (trapped == BadAccess) return err("the key combination is already taken by another program");
      return err(x_error_text(display_, trapped));
    }
    std::lock_guard lock(list_mutex_);
    registered_.push_back(shortcut);
    return {};
  }

  // With x_mutex_ held.
  Status ungrab(const Shortcut& shortcut, const std::atomic<bool>& given_up) {
    if (!connect()) return err(no_display_text());
    if (!is_registered(shortcut)) return {};
    const KeyCode code = XKeysymToKeycode(display_, keysym_of(shortcut.key));
    const Window root = DefaultRootWindow(display_);
    // The server answers now, or the shortcut stays as the caller was told it is.
    XSync(display_, False);
    if (given_up) return err("given up");
    with_error_trap(display_, [&] {
      for (unsigned int locks : lock_combinations()) XUngrabKey(display_, code, x_modifiers(shortcut.modifiers) | locks, root);
    });
    std::lock_guard lock(list_mutex_);
    std::erase(registered_, shortcut);
    return {};
  }

  // Every combination of the lock modifiers (Caps, Num, Scroll), so the shortcut works whatever
  // lock is on.
  std::vector<unsigned int> lock_combinations() const {
    std::vector<unsigned int> out;
    const unsigned int locks[] = {LockMask, num_lock_, scroll_lock_};
    for (unsigned int bits = 0; bits < 8; ++bits) {
      unsigned int m = 0;
      for (unsigned int i = 0; i < 3; ++i)
        if (bits & (1u << i)) m |= locks[i];
      if (std::ranges::find(out, m) == out.end()) out.push_back(m);
    }
    return out;
  }

  // With x_mutex_ held.
  bool connect() {
    if (display_) return true;
    display_ = open_own_display();
    if (!display_) return false;
    // A held key then repeats its presses without the false releases between them, which
    // push-to-talk needs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    num_lock_ = modifier_mask_of(display_, XK_Num_Lock);
    scroll_lock_ = modifier_mask_of(display_, XK_Scroll_Lock);
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_) {
      (void)::poll(fds, wake_[0] >= 0 ? 2 : 1, 200);
      std::vector<std::pair<Shortcut, bool>> fired;
      Handler handler;
      {
        // A registration waiting for the display holds the connection: this loop waits its turn
        // without keeping the service from ending.
        std::unique_lock x_lock(x_mutex_, std::chrono::milliseconds(200));
        if (!x_lock) continue;
        std::lock_guard lock(list_mutex_);
        handler = handler_;
        while (XPending(display_)) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type != KeyPress && event.type != KeyRelease) continue;
          const bool pressed = event.type == KeyPress;
          const unsigned int mods =
              event.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
          for (const Shortcut& s : registered_) {
            if (XKeysymToKeycode(display_, keysym_of(s.key)) != event.xkey.keycode) continue;
            if (pressed && mods != x_modifiers(s.modifiers)) continue;
            // A release counts for the shortcut whose press was seen, whatever modifiers are still
            // down by then.
            if (!pressed && std::ranges::find(down_, s) == down_.end()) continue;
            if (pressed && std::ranges::find(down_, s) == down_.end()) down_.push_back(s);
            if (!pressed) std::erase(down_, s);
            fired.emplace_back(s, pressed);
            break;
          }
        }
      }
      if (handler)
        for (const auto& [s, pressed] : fired) handler(s, pressed);
    }
  }

  util::runtime::CancellationToken shutdown_;
  std::timed_mutex x_mutex_;  // the display connection
  std::mutex list_mutex_;     // handler_, registered_, down_
  Display* display_ = nullptr;
  unsigned int num_lock_ = 0, scroll_lock_ = 0;
  Handler handler_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> down_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- XInput2 raw keyboard watch

RawKey classify_key(KeySym sym, bool pressed) {
  switch (sym) {
    case XK_Control_R:
      return pressed ? RawKey::right_ctrl_down : RawKey::right_ctrl_up;
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Control_L:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_ISO_Level3_Shift:
      return pressed ? RawKey::modifier_down : RawKey::modifier_up;
    default:
      return RawKey::key_down;
  }
}

// Probing and starting run bounded, on the connection the watch then reads.
class X11RawKeys final : public RawKeyWatch, public std::enable_shared_from_this<X11RawKeys> {
 public:
  explicit X11RawKeys(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  bool permitted() override {
    auto probed = run_bounded<bool>(shutdown_, shared_from_this(), [this](const std::atomic<bool>&) -> Result<bool> {
      std::lock_guard lock(mutex_);
      return probe();
    });
    if (!probed) TLOG_WARN(kLogTarget, fmt::format("dictation: the keyboard watch is not available: {}", probed.error()));
    return probed && *probed;
  }

  bool start(Sink sink) override {
    if (running_) return true;
    auto started = run_bounded<bool>(
        shutdown_, shared_from_this(), [this, sink = std::move(sink)](const std::atomic<bool>& given_up) -> Result<bool> {
          std::lock_guard lock(mutex_);
          if (running_) return true;
          if (!probe()) return false;
          // The display answered the probe just now: a start given up on before that selects nothing.
          if (given_up) return false;
          XIEventMask mask;
          unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
          XISetMask(bits, XI_RawKeyPress);
          XISetMask(bits, XI_RawKeyRelease);
          XISetMask(bits, XI_RawButtonPress);
          mask.deviceid = XIAllMasterDevices;
          mask.mask_len = sizeof bits;
          mask.mask = bits;
          if (with_error_trap(display_, [&] { XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1); }))
            return false;
          if (given_up) return false;
          sink_ = sink;
          running_ = true;
          // The watch lives for the rest of the process: its thread keeps it.
          std::thread([self = shared_from_this()] { self->run(); }).detach();
          return true;
        });
    if (!started) TLOG_WARN(kLogTarget, fmt::format("dictation: the keyboard watch did not start: {}", started.error()));
    return started && *started;
  }

  bool running() override { return running_; }

 private:
  // With mutex_ held.
  bool probe() {
    if (!display_) display_ = open_own_display();
    if (!display_) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return false;
    int major = 2, minor = 0;
    return XIQueryVersion(display_, &major, &minor) == Success;
  }

  // Lives for the rest of the process, as the watch does.
  void run() {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (true) {
      (void)::poll(&fd, 1, 500);
      std::vector<RawKeyEvent> events;
      {
        std::lock_guard lock(mutex_);
        while (XPending(display_)) {
          XEvent event;
          XNextEvent(display_, &event);
          XGenericEventCookie* cookie = &event.xcookie;
          if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie))
            continue;
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          if (cookie->evtype == XI_RawButtonPress) {
            events.push_back({RawKey::button_down, raw->detail});
          } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const bool pressed = cookie->evtype == XI_RawKeyPress;
            const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0);
            const RawKey kind = classify_key(sym, pressed);
            // Releases of ordinary keys are not watched.
            if (pressed || kind != RawKey::key_down) events.push_back({kind, raw->detail});
          }
          XFreeEventData(display_, cookie);
        }
      }
      for (const auto& e : events) sink_(e);
    }
  }

  util::runtime::CancellationToken shutdown_;
  std::mutex mutex_;  // the display connection
  Display* display_ = nullptr;
  int opcode_ = 0;
  std::atomic<bool> running_{false};
  Sink sink_;
};

}  // namespace

std::int32_t own_process_id() { return static_cast<std::int32_t>(::getpid()); }

DictationIo make_x11_dictation_io() {
  DictationIo io;
  io.focus = std::make_shared<X11Focus>(io.shutdown);
  io.keys = std::make_shared<X11Keys>(io.shutdown);
  io.shortcuts = std::make_shared<X11Shortcuts>(io.shutdown);
  io.raw_keys = std::make_shared<X11RawKeys>(io.shutdown);
  TLOG_INFO(kLogTarget, "dictation's X11 services ready (connections open on first use)");
  return io;
}

}  // namespace talvora_offline_lib::platform
