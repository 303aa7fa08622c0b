/*
 * Runs queued functions on worker threads and defines the three process-wide pools. submit()
 * appends a task to queue_ and starts another thread when too few are idle and the cap allows;
 * worker() takes tasks from the front. mutex_ guards the queue, the thread map and the counters,
 * and is released while a task runs. After shutdown() new tasks are refused, while the workers
 * drain the queue before they leave.
 */
#include "util/runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.hpp"

namespace talvora_offline_lib::util::runtime {

namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::util::runtime";

thread_local const ThreadPool* tl_current_pool = nullptr;
thread_local bool tl_blocking_here = false;
}  // namespace

bool on_fixed_pool_thread() { return tl_current_pool && !tl_current_pool->options().for_waiting; }

// Saving the old value lets scopes nest: when an inner one ends inside an outer one, the flag goes
// back to true, not false.
BlockingWorkHere::BlockingWorkHere() : previous_(std::exchange(tl_blocking_here, true)) {}
BlockingWorkHere::~BlockingWorkHere() { tl_blocking_here = previous_; }

bool blocking_work_runs_here() { return tl_blocking_here || blocking_pool().on_worker_thread(); }

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::min(options_.min_threads, options_.max_threads); ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::spawn_detached(std::move_only_function<void()> fn) {
  const bool queued = submit([fn = std::move(fn), pool = options_.name]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "detached task failed", {"pool", pool}, {"error", e.what()});
    } catch (...) {
      TLOG_ERROR(kLogTarget, "detached task failed", {"pool", pool}, {"error", "unknown exception"});
    }
  });
  if (!queued) TLOG_WARN(kLogTarget, "task dropped after pool shutdown", {"pool", options_.name});
}

bool ThreadPool::submit(std::move_only_function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Destroying fn runs the destructors of its captures, which might call into this pool, so the
    // mutex is released first.
    lock.unlock();
    fn = nullptr;  // a dropped packaged_task reports broken_promise to its future
    return false;
  }
  queue_.push_back(std::move(fn));
  join_exited_locked(lock);
  const std::size_t live = threads_.size();
  // idle_ still counts a worker that was notified but has not woken yet, so it is compared with
  // the queue length, not with zero. With one idle worker and two queued tasks, 1 < 2 starts
  // another thread.
  if (idle_ < queue_.size() && live < options_.max_threads) start_thread_locked();
  // Woken after the unlock, an idle worker takes the task at once instead of first waiting for
  // this thread to let go of the mutex.
  lock.unlock();
  cv_.notify_one();
  return true;
}

// The caller holds mutex_, so the new worker cannot enter its loop before its entry is in
// threads_.
void ThreadPool::start_thread_locked() {
  const std::size_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id] { worker(id); }));
}

void ThreadPool::join_exited_locked(std::unique_lock<std::mutex>&) {
  // An exited worker released the mutex for the last time before we could take it, so joining it
  // here does not wait on us.
  for (std::size_t id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  exited_.clear();
}

void ThreadPool::worker(std::size_t id) {
  tl_current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      const bool above_min = threads_.size() - exited_.size() > options_.min_threads;
      auto ready = [&] { return !queue_.empty() || stopping_; };
      ++idle_;
      bool woke = true;
      if (above_min) {
        woke = cv_.wait_for(lock, options_.keep_alive, ready);
      } else {
        cv_.wait(lock, ready);
      }
      --idle_;
      // Another idle thread may have retired meanwhile; never drop below min_threads.
      if (!woke && threads_.size() - exited_.size() > options_.min_threads) {
        // With min_threads 2 and three threads, two may time out together: the first sees 3 - 0 >
        // 2 and leaves, the second finds 3 - 1 > 2 false and stays.
        exited_.push_back(id);
        break;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception leaving task() would end the process; spawn() stores it in the future and
    // spawn_detached() logs it before it gets here.
    task();
    task = nullptr;  // the task's captures go away outside the lock
    lock.lock();
  }
  tl_current_pool = nullptr;
}

void ThreadPool::shutdown() {
  std::map<std::size_t, std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    // The workers need mutex_ to drain the queue and leave, so the handles move to a local map and
    // are joined after the unlock.
    threads.swap(threads_);
    // Left in place, old ids would make threads_.size() - exited_.size() wrap below zero.
    exited_.clear();
  }
  for (auto& [id, thread] : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // exit() called from one of our own tasks
      continue;
    }
    thread.join();
  }
}

bool ThreadPool::on_worker_thread() const { return tl_current_pool == this; }

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - exited_.size();
}

ThreadPool& task_pool() {
  // hardware_concurrency() may return 0, hence the floor of 2. Equal minimum and maximum mean that
  // no thread retires when idle.
  static ThreadPool pool(ThreadPool::Options{
      .name = "task",
      .min_threads = std::max(2u, std::thread::hardware_concurrency()),
      .max_threads = std::max(2u, std::thread::hardware_concurrency()),
  });
  return pool;
}

ThreadPool& long_task_pool() {
  static ThreadPool pool(ThreadPool::Options{
      .name = "long-task",
      .min_threads = 0,
      .max_threads = 256,
      .keep_alive = std::chrono::seconds(10),
      .for_waiting = true,
  });
  return pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool pool(ThreadPool::Options{
      .name = "blocking",
      .min_threads = 0,
      .max_threads = 64,
      .keep_alive = std::chrono::seconds(10),
  });
  return pool;
}

std::string task_failure_cause(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise ? "task was cancelled" : fmt::format("task failed: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

namespace detail {

std::string join_error(std::string_view step, std::exception_ptr failure) {
  return fmt::format("join {}: {}", step, task_failure_cause(failure));
}

}  // namespace detail

}  // namespace talvora_offline_lib::util::runtime
