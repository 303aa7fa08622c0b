#pragma once
// The one owner of this process's X11 work: one thread and one display connection, kept for the
// life of the process. Xlib's extension libraries keep process-wide lists of the connections that
// use them and read them without a lock, so a connection closed on one thread while another thread
// (ours, or GDK's on the GTK thread) asks about an extension corrupts the heap. Every probe, grab,
// keystroke and screen-capture set-up therefore runs here, as a job, on the one connection; the
// callers wait for the answer with a deadline and their token, so a display that stops answering
// stops only the X work, never the caller's thread for longer than its limit.
//
//   auto pid = x11::owner().call<long>(token, 3s, [](Display* d, const std::atomic<bool>& given_up) -> Result<long> {
//     if (!d) return err(x11::no_display_text());
//     ...
//   });
//
// Include this header after every other header but the X11 ones, and #undef Status after those:
// Xlib's macros (Status, None, Bool ...) would rename what other headers declare.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

// After ours: its `Status` macro would rename our result type.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace talvora_offline_lib::platform::x11 {

// "no X11 display", with the Wayland sentence when the session is a Wayland one.
std::string no_display_text();
// A Wayland session, even one whose XWayland sets DISPLAY: an X11 grab or keystroke there reaches
// XWayland windows at most.
bool wayland_session();

// The answer of a call whose caller stopped waiting.
std::string wait_ended_text(util::runtime::WaitError why, std::chrono::milliseconds limit);

class Owner {
 public:
  // Runs on the owner thread with the connection (null when no display could be opened). `given_up`
  // turns true once the caller stopped waiting: work that acts on the display checks it after a
  // round trip and then does nothing.
  using Job = std::function<void(Display* display, const std::atomic<bool>& given_up)>;
  // Runs on the owner thread for every event of the connection; it must not wait nor call the owner.
  using Watch = std::function<void(Display* display, XEvent& event)>;

  // Runs `work` as a job and answers what it answered. Errors: the wait-ended texts when `limit`
  // passed or `stop` fired first (also when it fired before the call), kStalledText at once while a job has waited for the display
  // longer than kStalledAfter (a stopped server: nothing queued behind it would run), "the X display
  // has too much work waiting" when the queue is full.
  template <typename T>
  Result<T> call(const util::runtime::CancellationToken& stop, std::chrono::milliseconds limit,
                 std::function<Result<T>(Display*, const std::atomic<bool>& given_up)> work) {
    // A caller whose token has fired starts no display work: the answer would race the wait's end.
    if (stop.is_cancelled()) return err(wait_ended_text(util::runtime::WaitError::cancelled, limit));
    if (!on_owner_thread() && stalled()) return err(std::string(kStalledText));
    auto answer = std::make_shared<Answer<T>>();
    auto posted = post(
        [answer, work = std::move(work)](Display* display, const std::atomic<bool>& given_up) {
          Result<T> value = work(display, given_up);
          answer->put(std::move(value));
        },
        answer->given_up_flag());
    if (!posted) return err(posted.error());
    return answer->take(stop, limit);
  }

  // Queues a job nobody waits for (a release of what a caller no longer uses).
  void post_detached(Job job);

  // Runs `fn` on the owner's delivery thread, in the order given: what a watch found goes to the
  // service's handler there, which may then call the owner like any other caller.
  void deliver(std::function<void()> fn);

  // Watches stay until removed; removal waits until the watch is not running.
  int add_watch(Watch watch);
  void remove_watch(int id);

  // Runs `fn`, syncs, and answers the X error code it caused on `display` (0 for none). Owner
  // thread only.
  static int trap_errors(Display* display, const std::function<void()>& fn);
  static std::string error_text(Display* display, int code);

  // True on the owner thread (a watch or a job must not wait for another job).
  bool on_owner_thread() const;

  // A job has been waiting for the display for longer than kStalledAfter: the server stopped
  // answering (or went away without closing the connection). What is known of the display then
  // does not hold; the owner answers again once the job returns.
  bool stalled() const;
  static constexpr std::chrono::milliseconds kStalledAfter{2000};
  static constexpr std::string_view kStalledText = "the X display does not answer";

 private:
  template <typename T>
  class Answer {
   public:
    std::shared_ptr<std::atomic<bool>> given_up_flag() { return given_up_; }
    void put(Result<T> value) {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      cv_.notify_all();
    }
    Result<T> take(const util::runtime::CancellationToken& stop, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex_);
      const auto why = util::runtime::wait_on(cv_, lock, stop, util::runtime::deadline_in(limit),
                                              [&] { return value_.has_value(); });
      if (!why) return std::move(*value_);
      *given_up_ = true;
      return err(wait_ended_text(*why, limit));
    }

   private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<Result<T>> value_;
    std::shared_ptr<std::atomic<bool>> given_up_ = std::make_shared<std::atomic<bool>>(false);
  };

  Result<void> post(Job job, std::shared_ptr<std::atomic<bool>> given_up);
  friend Owner& owner();
  Owner();
  struct Impl;
  Impl* impl_;  // lives as long as the process: a job may still be in Xlib when the process ends
};

// The process's owner, started on first use.
Owner& owner();

// On the owner thread: the process id the window manager's active window carries
// (_NET_ACTIVE_WINDOW of the root window, then that window's _NET_WM_PID), or none.
std::optional<std::int32_t> active_window_pid(Display* display);

}  // namespace talvora_offline_lib::platform::x11
