#pragma once
// Delayed and periodic functions, run on one timer thread.
//
//   Timer tick = run_every(60s, [&] { unload_if_idle(); });   // stops when `tick` goes away
//
// The functions run on the timer thread one after the other, so they must be quick; hand longer work
// to a pool. A periodic timer that falls behind skips the ticks it missed instead of bursting.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::runtime {

class TimerQueue;

// Handle of a scheduled function; dropping it cancels the function. The queue must outlive it.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)), id_(o.id_) {}
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // Once this returns the function does not start again. A run in progress on the timer thread is
  // waited for, unless cancel() is called from inside that run.
  void cancel();
  // Lets the function keep running after the handle is gone (until the queue shuts down).
  void detach() { queue_ = nullptr; }

 private:
  friend class TimerQueue;
  Timer(TimerQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
  TimerQueue* queue_ = nullptr;
  std::uint64_t id_ = 0;
};

class TimerQueue {
 public:
  TimerQueue();
  // Drops every pending function and joins the timer thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  [[nodiscard]] Timer run_after(SteadyClock::duration delay, std::function<void()> fn);
  // First run one interval from now.
  [[nodiscard]] Timer run_every(SteadyClock::duration interval, std::function<void()> fn);

 private:
  friend class Timer;
  struct Entry {
    Deadline due;
    SteadyClock::duration interval;  // zero for a one-shot
    std::shared_ptr<std::function<void()>> fn;
  };

  Timer schedule(Deadline due, SteadyClock::duration interval, std::function<void()> fn);
  void cancel(std::uint64_t id);
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;       // wakes the timer thread
  std::condition_variable run_done_; // wakes cancel() waiting for a run to end
  std::map<std::uint64_t, Entry> entries_;
  std::set<std::pair<Deadline, std::uint64_t>> schedule_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The process-wide timer queue and shortcuts onto it.
TimerQueue& timer_queue();
[[nodiscard]] Timer run_after(SteadyClock::duration delay, std::function<void()> fn);
[[nodiscard]] Timer run_every(SteadyClock::duration interval, std::function<void()> fn);

}  // namespace talvora_offline_lib::util::runtime
