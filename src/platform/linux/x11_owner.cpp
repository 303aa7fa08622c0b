// The X11 owner: a queue of jobs, one thread that runs them on one connection and, between jobs,
// hands the connection's events to the watches.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "platform/x11_threads.hpp"
#include "util/log.hpp"

// Last: Xlib's macros (Status, None, Bool ...) would otherwise rename what the headers above declare.
// clang-format off
#include "platform/linux/x11_owner.hpp"
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#undef Status
// clang-format on

namespace talvora_offline_lib::platform {

void init_x11_threads() { XInitThreads(); }

namespace x11 {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::platform::x11";
// Jobs waiting behind one the display does not answer: beyond this the display has stopped, and
// a new call is refused at once instead of queueing for a display that may never answer.
constexpr std::size_t kMaxQueued = 64;

constexpr std::string_view kWaylandText =
    "on Wayland global shortcuts and typed paste do not reach other programs; dictate from the window and "
    "paste the text from the clipboard";

// The owner's connection, for the error handlers: errors and a broken connection on it are ours,
// every other display's go to the handlers we replaced (GDK's).
std::atomic<Display*> g_display{nullptr};
std::atomic<int> g_last_error{0};
std::atomic<bool> g_broken{false};
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  if (display == g_display.load()) {
    g_last_error = event->error_code;
    return 0;
  }
  return g_previous_error ? g_previous_error(display, event) : 0;
}

// A server that went away must not end the process: the connection is marked broken, the call in
// progress unwinds, and the next job opens a new one.
int on_io_error(Display* display) {
  if (display == g_display.load()) {
    g_broken = true;
    return 0;
  }
  return g_previous_io ? g_previous_io(display) : 0;
}

void on_io_error_exit(Display*, void*) { g_broken = true; }

}  // namespace

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

std::string no_display_text() {
  if (wayland_session()) return fmt::format("no X11 display: {}", kWaylandText);
  return "no X11 display";
}

std::string wait_ended_text(util::runtime::WaitError why, std::chrono::milliseconds limit) {
  if (why == util::runtime::WaitError::cancelled) return "the wait for the X display was ended by shutdown";
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("the X display did not answer within {} s", ms / 1000);
  return fmt::format("the X display did not answer within {} ms", ms);
}

struct Owner::Impl {
  struct Entry {
    Job job;
    std::shared_ptr<std::atomic<bool>> given_up;
  };

  std::mutex mutex;  // queue
  std::deque<Entry> queue;
  int wake[2] = {-1, -1};
  std::thread::id thread_id;

  std::recursive_mutex watch_mutex;  // watches; held while they run
  std::map<int, Watch> watches;
  int next_watch = 1;

  std::mutex delivery_mutex;
  std::condition_variable delivery_cv;
  std::deque<std::function<void()>> deliveries;

  // When the job in progress began (steady clock, in its own ticks), 0 between jobs.
  std::atomic<std::int64_t> job_since{0};

  // Owner thread only.
  Display* display = nullptr;
  std::string name;

  void start() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    std::thread thread([this] { run(); });
    thread_id = thread.get_id();
    // Lives as long as the process: at exit it may be inside Xlib, waiting for a display that stopped.
    thread.detach();
    std::thread([this] { deliver_forever(); }).detach();
  }

  void deliver_forever() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(delivery_mutex);
        delivery_cv.wait(lock, [&] { return !deliveries.empty(); });
        fn = std::move(deliveries.front());
        deliveries.pop_front();
      }
      fn();
    }
  }

  void notify() {
    if (wake[1] >= 0) (void)::write(wake[1], "x", 1);
  }

  // The connection to the display DISPLAY names, opened when there is none (or the server went away
  // or DISPLAY changed); null when it cannot be opened.
  Display* connection() {
    const char* env = std::getenv("DISPLAY");
    const std::string wanted = env ? env : "";
    if (display && (g_broken || wanted != name)) {
      TLOG_INFO(kLogTarget, "X11 connection closed", {"display", name}, {"broken", g_broken.load()});
      Display* old = display;
      display = nullptr;
      g_display = nullptr;
      XCloseDisplay(old);
    }
    if (display || wanted.empty()) return display;
    g_broken = false;
    display = XOpenDisplay(wanted.c_str());
    if (!display) return nullptr;
    name = wanted;
    g_display = display;
    static std::once_flag installed;
    std::call_once(installed, [] {
      g_previous_error = XSetErrorHandler(on_error);
      g_previous_io = XSetIOErrorHandler(on_io_error);
    });
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
    // A held key then repeats its presses without the false releases between them, which
    // push-to-talk needs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    TLOG_INFO(kLogTarget, "X11 connection opened", {"display", name});
    return display;
  }

  void dispatch_events() {
    while (display && !g_broken && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      std::lock_guard lock(watch_mutex);
      for (auto& [id, watch] : watches) watch(display, event);
    }
  }

  void run_jobs() {
    std::deque<Entry> jobs;
    {
      std::lock_guard lock(mutex);
      jobs.swap(queue);
    }
    for (auto& entry : jobs) {
      // Its caller has gone: the display answered too late for it to matter.
      if (*entry.given_up) continue;
      job_since = std::max<std::int64_t>(1, util::runtime::SteadyClock::now().time_since_epoch().count());
      entry.job(connection(), *entry.given_up);
      job_since = 0;
    }
  }

  void run() {
    while (true) {
      dispatch_events();
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t count = 1;
      if (display && !g_broken) fds[count++].fd = ConnectionNumber(display);
      // Without a wake pipe the queue is looked at every 50 ms.
      (void)::poll(fds, count, wake[0] >= 0 ? -1 : 50);
      char drain[64];
      while (wake[0] >= 0 && ::read(wake[0], drain, sizeof drain) > 0) {
      }
      run_jobs();
    }
  }
};

Owner::Owner() : impl_(new Impl) { impl_->start(); }

Owner& owner() {
  static Owner* const instance = new Owner();
  return *instance;
}

bool Owner::on_owner_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

bool Owner::stalled() const {
  const std::int64_t since = impl_->job_since.load();
  if (since == 0) return false;
  const util::runtime::SteadyClock::time_point began{util::runtime::SteadyClock::duration(since)};
  return util::runtime::SteadyClock::now() - began > kStalledAfter;
}

Result<void> Owner::post(Job job, std::shared_ptr<std::atomic<bool>> given_up) {
  if (on_owner_thread()) {
    // A job that asks for another would wait for itself.
    job(impl_->connection(), *given_up);
    return {};
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.size() >= kMaxQueued) return err("the X display has too much work waiting");
    impl_->queue.push_back({std::move(job), std::move(given_up)});
  }
  impl_->notify();
  return {};
}

void Owner::post_detached(Job job) {
  if (auto posted = post(std::move(job), std::make_shared<std::atomic<bool>>(false)); !posted)
    TLOG_WARN(kLogTarget, "X11 job dropped", {"error", posted.error()});
}

void Owner::deliver(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->delivery_mutex);
    impl_->deliveries.push_back(std::move(fn));
  }
  impl_->delivery_cv.notify_one();
}

int Owner::add_watch(Watch watch) {
  std::lock_guard lock(impl_->watch_mutex);
  const int id = impl_->next_watch++;
  impl_->watches.emplace(id, std::move(watch));
  return id;
}

void Owner::remove_watch(int id) {
  std::lock_guard lock(impl_->watch_mutex);
  impl_->watches.erase(id);
}

namespace {

std::optional<unsigned long> first_value(Display* display, Window window, const char* property, Atom type) {
  const Atom name = XInternAtom(display, property, False);
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1, False, type, &actual, &format, &items, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::optional<unsigned long> value;
  if (items >= 1 && format == 32) value = reinterpret_cast<unsigned long*>(data)[0];
  XFree(data);
  return value;
}

}  // namespace

std::optional<std::int32_t> active_window_pid(Display* display) {
  if (!display) return std::nullopt;
  std::optional<unsigned long> pid;
  // A window that went away between the two reads is an X error, not an answer.
  const int error = Owner::trap_errors(display, [&] {
    const auto window = first_value(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (window && *window != 0) pid = first_value(display, static_cast<Window>(*window), "_NET_WM_PID", XA_CARDINAL);
  });
  if (error != 0 || !pid || *pid == 0) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

int Owner::trap_errors(Display* display, const std::function<void()>& fn) {
  XSync(display, False);
  g_last_error = 0;
  fn();
  XSync(display, False);
  return g_last_error.exchange(0);
}

std::string Owner::error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

}  // namespace x11
}  // namespace talvora_offline_lib::platform
