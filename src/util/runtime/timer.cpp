/*
 * Runs delayed and periodic functions on one thread that sleeps until the earliest due time.
 * entries_ keeps the functions by id, and schedule_ orders the pending ids by due time; mutex_
 * guards both and is released while a function runs. A Timer holds an id and cancels through its
 * queue.
 */
#include "util/runtime/timer.hpp"

#include <exception>

#include "util/log.hpp"

namespace talvora_offline_lib::util::runtime {

namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::util::runtime";
}  // namespace

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    queue_ = std::exchange(o.queue_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void Timer::cancel() {
  if (auto* queue = std::exchange(queue_, nullptr)) queue->cancel(id_);
}

// thread_ is declared last, so the members that loop() uses exist before the thread starts.
TimerQueue::TimerQueue() : thread_([this] { loop(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries_.clear();
    schedule_.clear();
    cv_.notify_all();
  }
  thread_.join();
}

Timer TimerQueue::run_after(SteadyClock::duration delay, std::function<void()> fn) {
  return schedule(deadline_in(delay), SteadyClock::duration::zero(), std::move(fn));
}

Timer TimerQueue::run_every(SteadyClock::duration interval, std::function<void()> fn) {
  // A zero or negative interval would spin the timer thread.
  interval = std::max<SteadyClock::duration>(interval, std::chrono::milliseconds(1));
  return schedule(deadline_in(interval), interval, std::move(fn));
}

Timer TimerQueue::schedule(Deadline due, SteadyClock::duration interval, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{due, interval, std::make_shared<std::function<void()>>(std::move(fn))});
  schedule_.emplace(due, id);
  // The new entry may be due before the one the thread is sleeping for.
  cv_.notify_all();
  return Timer(this, id);
}

void TimerQueue::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    schedule_.erase({it->second.due, id});
    entries_.erase(it);
  }
  // On the timer thread the wait would never end if the function cancelled itself, since running_
  // is reset after it returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  run_done_.wait(lock, [&] { return running_ != id; });
}

void TimerQueue::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (schedule_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // Copied, because cancel() may erase the pair during the wait below.
    const auto [due, id] = *schedule_.begin();
    if (SteadyClock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    schedule_.erase(schedule_.begin());
    auto fn = entries_.at(id).fn;
    running_ = id;
    lock.unlock();
    try {
      (*fn)();
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "timer function failed", {"error", e.what()});
    } catch (...) {
      TLOG_ERROR(kLogTarget, "timer function failed", {"error", "unknown exception"});
    }
    // Released before running_ is reset, so a cancel() that waits for this run returns after the
    // captures are gone. Outside the lock, their destructors may use the queue.
    fn.reset();
    lock.lock();
    running_ = 0;
    run_done_.notify_all();

    auto it = entries_.find(id);
    if (it == entries_.end()) continue;  // cancelled while it ran
    if (it->second.interval == SteadyClock::duration::zero()) {
      entries_.erase(it);
      continue;
    }
    const auto now = SteadyClock::now();
    Deadline next = it->second.due + it->second.interval;
    // With an interval of 10 s and a due time of 100 s, a run ending at 103 s is followed by one
    // at 110 s, and a run ending at 125 s by one at 135 s.
    if (next <= now) next = now + it->second.interval;
    it->second.due = next;
    schedule_.emplace(next, id);
  }
}

TimerQueue& timer_queue() {
  static TimerQueue queue;
  return queue;
}

Timer run_after(SteadyClock::duration delay, std::function<void()> fn) { return timer_queue().run_after(delay, std::move(fn)); }

Timer run_every(SteadyClock::duration interval, std::function<void()> fn) {
  return timer_queue().run_every(interval, std::move(fn));
}

}  // namespace talvora_offline_lib::util::runtime
