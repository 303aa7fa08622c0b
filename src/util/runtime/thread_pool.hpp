#pragma once
// Thread pools for work that must not run on the caller's thread.
//
// task_pool(): a fixed set of threads for command bodies and other short tasks.
// long_task_pool(): command bodies that wait long (for the compute permit, for a language model). It
// grows on demand like the blocking pool, so such waits never hold a task-pool thread.
// blocking_pool(): database work, file I/O and model inference. It starts threads on demand up to a
// cap, so a long inference never holds up a quick database read, and lets idle extra threads go.
//
//   auto job = TRY(run_blocking("get_job", [&] { return load_job(conn, id); }));
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::util::runtime {

class ThreadPool {
 public:
  struct Options {
    std::string name;
    std::size_t min_threads = 0;  // kept alive while the pool lives
    std::size_t max_threads = 1;  // the cap; tasks queue once every thread is busy
    std::chrono::milliseconds keep_alive{10'000};  // how long a thread above min_threads may idle
    // A pool whose tasks may wait long (for the compute permit, a model, the network): it grows
    // with them. The other pools are fixed and serve work that finishes.
    bool for_waiting = false;
  };

  explicit ThreadPool(Options options);
  // Shuts down: runs what is queued, then joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs fn on a pool thread. The future holds its result or exception; after shutdown the task is
  // dropped and the future reports std::future_errc::broken_promise.
  template <typename F>
  auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    submit([task = std::move(task)]() mutable { task(); });
    return future;
  }

  // Runs fn on a pool thread with nobody waiting for it; an exception it throws is logged.
  void spawn_detached(std::move_only_function<void()> fn);

  // Stops taking tasks, lets the queued ones run and joins the threads. Idempotent. Must not be
  // called from one of this pool's threads.
  void shutdown();

  // True on one of this pool's threads.
  bool on_worker_thread() const;
  std::size_t thread_count() const;
  const Options& options() const { return options_; }

 private:
  // False (and fn dropped) after shutdown.
  bool submit(std::move_only_function<void()> fn);
  void start_thread_locked();
  void worker(std::size_t id);
  void join_exited_locked(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> exited_;  // threads that left on their own and still need a join
  std::size_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools, created on first use and shut down at exit.
ThreadPool& task_pool();
ThreadPool& long_task_pool();
ThreadPool& blocking_pool();

// True on a thread of a pool that serves work that finishes (the task pool, the blocking pool):
// such a thread must never wait for the compute permit, whose holder may need the same pool.
bool on_fixed_pool_thread();

// While one lives on a thread, run_blocking and run_blocking_apart run their work inline on that
// thread instead of on the blocking pool. For a long-lived worker that holds what others wait for
// (the queue worker and the indexer hold the compute permit): it records its results itself and
// never waits for a pool thread that one of its waiters may hold.
class BlockingWorkHere {
 public:
  BlockingWorkHere();
  ~BlockingWorkHere();
  BlockingWorkHere(const BlockingWorkHere&) = delete;
  BlockingWorkHere& operator=(const BlockingWorkHere&) = delete;

 private:
  bool previous_;
};
// Whether this thread runs its blocking work itself (a BlockingWorkHere lives, or it is a thread
// of the blocking pool).
bool blocking_work_runs_here();

// What went wrong with a task that threw or never ran: "task was cancelled" (dropped unrun),
// "task failed: {}", "task panicked: {}" or "task panicked".
std::string task_failure_cause(std::exception_ptr failure);

namespace detail {
template <typename T>
struct BlockingResult {
  using type = Result<T>;
};
template <typename T>
struct BlockingResult<Result<T>> {
  using type = Result<T>;
};
// "join {step}: {what went wrong}" for a task that threw or never ran.
std::string join_error(std::string_view step, std::exception_ptr failure);
}  // namespace detail

// Runs fn on the blocking pool and waits for it. A Result returned by fn is passed through; a plain
// value is wrapped. When the task throws or is dropped, the error is "join {step}: {cause}". Called
// on a blocking-pool thread (or under BlockingWorkHere) it runs fn inline, so nested calls cannot
// exhaust the pool.
template <typename F>
auto run_blocking(std::string_view step, F&& fn) -> typename detail::BlockingResult<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::BlockingResult<R>::type;
  auto finish = [](auto& source) -> Out {
    if constexpr (std::is_void_v<R>) {
      source();
      return {};
    } else {
      return Out(source());
    }
  };
  try {
    if (blocking_work_runs_here()) return finish(fn);
    auto future = blocking_pool().spawn([&fn]() -> R { return fn(); });
    auto get = [&future]() -> R { return future.get(); };
    return finish(get);
  } catch (...) {
    return std::unexpected(detail::join_error(step, std::current_exception()));
  }
}

}  // namespace talvora_offline_lib::util::runtime
