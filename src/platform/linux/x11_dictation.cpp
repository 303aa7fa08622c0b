// Dictation's X11 edge: EWMH focus, XTest paste keystroke, XGrabKey global shortcuts and the
// XInput2 raw keyboard watch. Every X call is a job of the X11 owner, on its one connection: the
// callers wait with a deadline and the shutdown token, and a call given up on does not go on to act
// once the display answers. Key events reach the shortcuts and the watch through the owner's
// watches, and their handlers run on its delivery thread.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dictation_io.hpp"
#include "util/log.hpp"

// Xlib's `Status` macro would rename our result type: its headers come after ours and the macro goes.
// clang-format off
#include "platform/linux/x11_owner.hpp"
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
// clang-format on

namespace talvora_offline_lib::platform {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::platform::x11";
constexpr std::string_view kWaylandText =
    "on Wayland global shortcuts and typed paste do not reach other programs; dictate from the window and "
    "paste the text from the clipboard";
constexpr std::chrono::milliseconds kDisplayDeadline = std::chrono::seconds(3);

using x11::Owner;

template <typename T>
Result<T> on_display(const util::runtime::CancellationToken& shutdown,
                     std::function<Result<T>(Display*, const std::atomic<bool>& given_up)> work) {
  return x11::owner().call<T>(shutdown, kDisplayDeadline, std::move(work));
}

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

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The window the window manager says is active, or none.
Window active_window(Display* display) {
  Window window = None;
  if (Owner::trap_errors(display, [&] {
        if (auto active =
                window_property(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW))
          window = static_cast<Window>(*active);
      }))
    return None;
  return window;
}

std::optional<std::int32_t> pid_of(Display* display, Window window) {
  std::optional<unsigned long> pid;
  if (Owner::trap_errors(display,
                         [&] { pid = window_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL); }) ||
      !pid || *pid == 0)
    return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

// The client that made a window, as the server numbers its resources: every X client's ids share
// the bits outside the resource mask, which is the same for every client of a server (Xlib's public
// struct names our connection's mask private4 and its base private3).
XID client_bits(Display* display, XID id) { return id & ~reinterpret_cast<_XPrivDisplay>(display)->private4; }
XID own_client_bits(Display* display) {
  return client_bits(display, reinterpret_cast<_XPrivDisplay>(display)->private3);
}

class X11Focus final : public FocusTracker {
 public:
  explicit X11Focus(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  std::optional<std::int32_t> frontmost_app_pid() override {
    using Found = std::optional<std::pair<std::int32_t, Window>>;
    auto found = on_display<Found>(shutdown_, [](Display* display, const std::atomic<bool>&) -> Result<Found> {
      if (!display) return err(x11::no_display_text());
      const Window window = active_window(display);
      if (window == None) return Found();
      const auto pid = pid_of(display, window);
      if (!pid) return Found();
      return Found(std::pair(*pid, window));
    });
    if (!found) {
      TLOG_WARN(kLogTarget, fmt::format("dictation: the focused window is unknown: {}", found.error()));
      return std::nullopt;
    }
    if (!*found) return std::nullopt;
    std::lock_guard lock(mutex_);
    windows_[(*found)->first] = (*found)->second;
    return (*found)->first;
  }

  bool activate_app_by_pid(std::int32_t pid) override {
    Window window = None;
    {
      std::lock_guard lock(mutex_);
      const auto found = windows_.find(pid);
      if (found == windows_.end()) return false;
      window = found->second;
    }
    enum class Outcome { activated, gone, refused };
    auto done = on_display<Outcome>(
        shutdown_, [pid, window](Display* display, const std::atomic<bool>& given_up) -> Result<Outcome> {
          if (!display) return err(x11::no_display_text());
          // The window must still exist and still belong to that process.
          if (pid_of(display, window) != pid) return Outcome::gone;
          // The display answered late: the caller has moved on, and the focus stays where it is.
          if (given_up) return Outcome::refused;
          const int trapped = Owner::trap_errors(display, [&] {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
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
    if (*done == Outcome::gone) {
      std::lock_guard lock(mutex_);
      windows_.erase(pid);
    }
    return *done == Outcome::activated;
  }

  // The focused window is the keyboard focus, or the active window when the focus is the root or
  // follows the pointer. A requestor counts when the same X client made it, or when it carries the
  // focused window's process id.
  bool focused_client_owns(std::uint64_t requestor) override {
    auto owns = on_display<bool>(shutdown_, [requestor](Display* display, const std::atomic<bool>&) -> Result<bool> {
      if (!display || requestor == None) return false;
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display, &focus, &revert);
      if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) focus = active_window(display);
      if (focus == None) return false;
      const XID mine = own_client_bits(display);
      const XID focused_client = client_bits(display, focus);
      // A window of our own (the widget, the hidden clipboard window) is never the target.
      if (focused_client == mine) return false;
      if (client_bits(display, requestor) == focused_client) return true;
      const auto focused_pid = pid_of(display, focus);
      return focused_pid && pid_of(display, static_cast<Window>(requestor)) == focused_pid;
    });
    if (!owns) TLOG_WARN(kLogTarget, fmt::format("dictation: the clipboard's requestor is unknown: {}", owns.error()));
    return owns && *owns;
  }

 private:
  util::runtime::CancellationToken shutdown_;
  std::mutex mutex_;  // windows_
  std::map<std::int32_t, Window> windows_;
};

// ---- XTest paste keystroke

bool has_xtest(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

class X11Keys final : public KeySender {
 public:
  explicit X11Keys(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  Result<bool> trusted() override {
    return on_display<bool>(shutdown_, [](Display* display, const std::atomic<bool>&) -> Result<bool> {
      return display && has_xtest(display);
    });
  }

  Status paste_keystroke() override {
    auto typed = on_display<bool>(shutdown_, [](Display* display, const std::atomic<bool>& given_up) -> Result<bool> {
      if (!display) return err(x11::no_display_text());
      if (!has_xtest(display)) return err("the X server has no XTest extension");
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
    if (x11::wayland_session()) return std::string(kWaylandText);
    return std::nullopt;
  }

 private:
  util::runtime::CancellationToken shutdown_;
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

// Every combination of the lock modifiers (Caps, Num, Scroll), so the shortcut works whatever lock
// is on.
std::vector<unsigned int> lock_combinations(Display* display) {
  std::vector<unsigned int> out;
  const unsigned int locks[] = {LockMask, modifier_mask_of(display, XK_Num_Lock),
                                modifier_mask_of(display, XK_Scroll_Lock)};
  for (unsigned int bits = 0; bits < 8; ++bits) {
    unsigned int m = 0;
    for (unsigned int i = 0; i < 3; ++i)
      if (bits & (1u << i)) m |= locks[i];
    if (std::ranges::find(out, m) == out.end()) out.push_back(m);
  }
  return out;
}

void ungrab(Display* display, const Shortcut& shortcut) {
  const KeyCode code = XKeysymToKeycode(display, keysym_of(shortcut.key));
  const Window root = DefaultRootWindow(display);
  Owner::trap_errors(display, [&] {
    for (unsigned int locks : lock_combinations(display))
      XUngrabKey(display, code, x_modifiers(shortcut.modifiers) | locks, root);
  });
}

// The grabs live on the owner's connection; the list of registered shortcuts has a lock of its own,
// so questions about it never wait for the display. A registration the caller stopped waiting for
// is not carried out once the display answers.
class X11Shortcuts final : public GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
 public:
  explicit X11Shortcuts(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  ~X11Shortcuts() override {
    if (watch_ != 0) x11::owner().remove_watch(watch_);
    // The keys go back to the other programs once the display answers.
    x11::owner().post_detached([grabbed = registered_](Display* display, const std::atomic<bool>&) {
      if (!display) return;
      for (const Shortcut& s : grabbed) ungrab(display, s);
    });
  }

  void set_handler(Handler handler) override {
    std::lock_guard lock(list_mutex_);
    handler_ = std::move(handler);
  }

  Status register_shortcut(const Shortcut& shortcut) override {
    // XWayland would take the grab and report it registered, though no Wayland window's keys
    // ever reach it.
    if (x11::wayland_session()) return err(fmt::format("Wayland session: {}", kWaylandText));
    if (is_registered(shortcut)) return {};
    watch_events();
    auto done = on_display<bool>(shutdown_,
                                 // A job the caller gave up on may still run: it keeps the service.
                                 [self = shared_from_this(), shortcut](Display* display,
                                                                       const std::atomic<bool>& given_up) -> Result<bool> {
                                   if (!display) return err(x11::no_display_text());
                                   const KeyCode code = XKeysymToKeycode(display, keysym_of(shortcut.key));
                                   if (!code) return err(fmt::format("no key for {}", shortcut.key));
                                   const Window root = DefaultRootWindow(display);
                                   // The server answers now, or nothing is grabbed.
                                   XSync(display, False);
                                   if (given_up) return err("given up");
                                   XSelectInput(display, root, KeyPressMask | KeyReleaseMask);
                                   const int trapped = Owner::trap_errors(display, [&] {
                                     for (unsigned int locks : lock_combinations(display))
                                       XGrabKey(display, code, x_modifiers(shortcut.modifiers) | locks, root, False,
                                                GrabModeAsync, GrabModeAsync);
                                   });
                                   if (trapped || given_up) {
                                     ungrab(display, shortcut);
                                     if (given_up) return err("given up");
                                     if (trapped == BadAccess)
                                       return err("the key combination is already taken by another program");
                                     return err(Owner::error_text(display, trapped));
                                   }
                                   std::lock_guard lock(self->list_mutex_);
                                   self->registered_.push_back(shortcut);
                                   return true;
                                 });
    if (!done) return err(done.error());
    return {};
  }

  Status unregister_shortcut(const Shortcut& shortcut) override {
    if (!is_registered(shortcut)) return {};
    auto done = on_display<bool>(shutdown_,
                                 [self = shared_from_this(), shortcut](Display* display,
                                                                       const std::atomic<bool>& given_up) -> Result<bool> {
                                   if (!display) return err(x11::no_display_text());
                                   // The server answers now, or the shortcut stays as the caller was told it is.
                                   XSync(display, False);
                                   if (given_up) return err("given up");
                                   ungrab(display, shortcut);
                                   std::lock_guard lock(self->list_mutex_);
                                   std::erase(self->registered_, shortcut);
                                   return true;
                                 });
    if (!done) return err(done.error());
    return {};
  }

  bool is_registered(const Shortcut& shortcut) override {
    std::lock_guard lock(list_mutex_);
    return std::ranges::find(registered_, shortcut) != registered_.end();
  }

 private:
  void watch_events() {
    std::lock_guard lock(list_mutex_);
    if (watch_ != 0) return;
    watch_ = x11::owner().add_watch([this](Display* display, XEvent& event) { on_event(display, event); });
  }

  // Owner thread: a key event of a registered shortcut goes to the handler on the delivery thread.
  void on_event(Display* display, XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const bool pressed = event.type == KeyPress;
    const unsigned int mods = event.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    std::lock_guard lock(list_mutex_);
    for (const Shortcut& s : registered_) {
      if (XKeysymToKeycode(display, keysym_of(s.key)) != event.xkey.keycode) continue;
      if (pressed && mods != x_modifiers(s.modifiers)) continue;
      // A release counts for the shortcut whose press was seen, whatever modifiers are still down
      // by then.
      if (!pressed && std::ranges::find(down_, s) == down_.end()) continue;
      if (pressed && std::ranges::find(down_, s) == down_.end()) down_.push_back(s);
      if (!pressed) std::erase(down_, s);
      if (handler_) x11::owner().deliver([handler = handler_, s, pressed] { handler(s, pressed); });
      break;
    }
  }

  util::runtime::CancellationToken shutdown_;
  std::mutex list_mutex_;  // handler_, registered_, down_, watch_
  Handler handler_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> down_;
  int watch_ = 0;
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

// The XInput2 major opcode, or none.
std::optional<int> xinput_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  return opcode;
}

class X11RawKeys final : public RawKeyWatch, public std::enable_shared_from_this<X11RawKeys> {
 public:
  explicit X11RawKeys(util::runtime::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}
  ~X11RawKeys() override {
    if (watch_ != 0) x11::owner().remove_watch(watch_);
  }

  bool permitted() override {
    auto probed = on_display<bool>(shutdown_, [](Display* display, const std::atomic<bool>&) -> Result<bool> {
      return display && xinput_opcode(display).has_value();
    });
    if (!probed) TLOG_WARN(kLogTarget, fmt::format("dictation: the keyboard watch is not available: {}", probed.error()));
    return probed && *probed;
  }

  bool start(Sink sink) override {
    if (running_) return true;
    auto started = on_display<bool>(
        // A job the caller gave up on may still run: it keeps the watch.
        shutdown_,
        [self = shared_from_this(), sink = std::move(sink)](Display* display,
                                                            const std::atomic<bool>& given_up) -> Result<bool> {
          if (self->running_) return true;
          if (!display) return false;
          const auto opcode = xinput_opcode(display);
          // The display answered the probe just now: a start given up on before that selects nothing.
          if (!opcode || given_up) return false;
          XIEventMask mask;
          unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
          XISetMask(bits, XI_RawKeyPress);
          XISetMask(bits, XI_RawKeyRelease);
          XISetMask(bits, XI_RawButtonPress);
          mask.deviceid = XIAllMasterDevices;
          mask.mask_len = sizeof bits;
          mask.mask = bits;
          if (Owner::trap_errors(display, [&] { XISelectEvents(display, DefaultRootWindow(display), &mask, 1); }))
            return false;
          self->watch_ = x11::owner().add_watch(
              [opcode = *opcode, sink](Display* d, XEvent& event) { on_event(d, event, opcode, sink); });
          self->running_ = true;
          return true;
        });
    if (!started) TLOG_WARN(kLogTarget, fmt::format("dictation: the keyboard watch did not start: {}", started.error()));
    return started && *started;
  }

  bool running() override { return running_; }

 private:
  // Owner thread.
  static void on_event(Display* display, XEvent& event, int opcode, const Sink& sink) {
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) return;
    std::optional<RawKeyEvent> found;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    if (cookie->evtype == XI_RawButtonPress) {
      found = RawKeyEvent{RawKey::button_down, raw->detail};
    } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      const bool pressed = cookie->evtype == XI_RawKeyPress;
      const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0);
      const RawKey kind = classify_key(sym, pressed);
      // Releases of ordinary keys are not watched.
      if (pressed || kind != RawKey::key_down) found = RawKeyEvent{kind, raw->detail};
    }
    XFreeEventData(display, cookie);
    if (found) x11::owner().deliver([sink, e = *found] { sink(e); });
  }

  util::runtime::CancellationToken shutdown_;
  std::atomic<bool> running_{false};
  int watch_ = 0;  // written on the owner thread before running_
};

}  // namespace

std::int32_t own_process_id() { return static_cast<std::int32_t>(::getpid()); }

DictationIo make_x11_dictation_io() {
  DictationIo io;
  io.focus = std::make_shared<X11Focus>(io.shutdown);
  io.keys = std::make_shared<X11Keys>(io.shutdown);
  io.shortcuts = std::make_shared<X11Shortcuts>(io.shutdown);
  io.raw_keys = std::make_shared<X11RawKeys>(io.shutdown);
  TLOG_INFO(kLogTarget, "dictation's X11 services ready (the X11 owner connects on first use)");
  return io;
}

}  // namespace talvora_offline_lib::platform
