// Thread pools, run_blocking and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/runtime/blocking_apart.hpp"
#include "util/runtime/sync.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/runtime/timer.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
namespace tol = talvora_offline_lib;
namespace rt = talvora_offline_lib::util::runtime;

namespace {
using runtime_test::kLong;

// Polls cond until it holds or kLong passes.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = rt::deadline_in(kLong);
  while (!cond()) {
    if (rt::SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts how many tasks are inside at once.
struct Gauge {
  std::atomic<int> inside = 0, peak = 0;
  void enter() {
    int now = ++inside;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};
}  // namespace

TEST(ThreadPool, SpawnGivesResultOrException) {
  rt::ThreadPool pool({.name = "t", .min_threads = 2, .max_threads = 2});
  auto value = pool.spawn([] { return 21 * 2; });
  auto failing = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(ThreadPool, GrowsUpToItsCapThenQueues) {
  constexpr int kCap = 4, kTasks = 10;
  rt::ThreadPool pool({.name = "grow", .min_threads = 0, .max_threads = kCap});
  EXPECT_EQ(pool.thread_count(), 0u);
  Gauge gauge;
  rt::Semaphore gate(0);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(pool.spawn([&] {
      gauge.enter();
      auto permit = gate.acquire(rt::CancellationToken::never(), rt::deadline_in(kLong));
      ASSERT_TRUE(permit);
      permit->forget();
      gauge.leave();
    }));
  }
  // A long-running task does not hold up the others: the pool starts threads until the cap.
  EXPECT_TRUE(eventually([&] { return gauge.inside == kCap; }));
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kCap));
  gate.add_permits(kTasks);
  for (auto& t : tasks) t.get();
  EXPECT_EQ(gauge.peak, kCap);
}

TEST(ThreadPool, IdleExtraThreadsRetireDownToMinimum) {
  rt::ThreadPool pool({.name = "shrink", .min_threads = 1, .max_threads = 4, .keep_alive = 20ms});
  rt::Semaphore gate(0);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(pool.spawn([&] { gate.acquire(rt::CancellationToken::never(), rt::deadline_in(kLong))->forget(); }));
  }
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 4; }));
  gate.add_permits(4);
  for (auto& t : tasks) t.get();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  // The pool still works after threads left.
  EXPECT_EQ(pool.spawn([] { return 5; }).get(), 5);
}

TEST(ThreadPool, ShutdownRunsQueuedTasksAndDropsLaterOnes) {
  std::atomic<int> ran = 0;
  std::future<int> late;
  {
    rt::ThreadPool pool({.name = "drain", .min_threads = 1, .max_threads = 1});
    for (int i = 0; i < 20; ++i) pool.spawn_detached([&] { ++ran; });
    pool.spawn_detached([] { throw std::runtime_error("logged, not fatal"); });
    pool.shutdown();
    late = pool.spawn([] { return 1; });
  }
  EXPECT_EQ(ran, 20);
  try {
    late.get();
    ADD_FAILURE() << "a task spawned after shutdown ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(RunBlocking, PassesResultsThroughAndNamesTheStepOnFailure) {
  EXPECT_EQ(rt::run_blocking("compute", [] { return 7; }).value(), 7);
  EXPECT_TRUE(rt::run_blocking("nothing", [] {}).has_value());

  auto inner_error = rt::run_blocking("load", []() -> tol::Result<int> { return tol::err("get job 3: no row"); });
  EXPECT_EQ(inner_error.error(), "get job 3: no row");

  auto thrown = rt::run_blocking("get_job", []() -> tol::Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error(), "join get_job: task panicked: boom");

  // The work really runs on the blocking pool, not on the caller.
  EXPECT_TRUE(rt::run_blocking("where", [] { return rt::blocking_pool().on_worker_thread(); }).value());
}

// The task's own failure and the body's error stay apart, whatever the body's text says.
TEST(RunBlocking, ApartTellsTheTaskFailingFromTheBodysError) {
  auto body = rt::run_blocking_apart("load", []() -> tol::Status { return tol::err("join the meeting: no room"); });
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->error(), "join the meeting: no room");

  auto thrown = rt::run_blocking_apart("get_job", []() -> tol::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "join get_job: task panicked: boom");

  EXPECT_EQ(rt::run_blocking_apart("compute", [] { return 7; })->value(), 7);
}

TEST(RunBlocking, NestedCallsDoNotWaitForAFreeThread) {
  // However full the pool is, a blocking task that itself calls run_blocking makes progress.
  auto depth = rt::run_blocking("outer", [] {
    return rt::run_blocking("inner", [] { return rt::run_blocking("innermost", [] { return 3; }); });
  });
  EXPECT_EQ(depth.value(), 3);
}

TEST(Timers, OneShotFiresOnceAndCancelledOnesNever) {
  std::atomic<int> cancelled_runs = 0, fired = 0;
  rt::Notify release, done;
  // Hold the timer thread so that the cancel below surely comes before the function is due.
  auto blocker = rt::run_after(0ms, [&] { (void)release.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)); });
  auto cancelled = rt::run_after(1ms, [&] { ++cancelled_runs; });
  auto kept = rt::run_after(2ms, [&] {
    ++fired;
    done.notify_one();
  });
  cancelled.cancel();
  release.notify_one();
  ASSERT_TRUE(done.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)));
  // The timer thread runs functions in due order, so the cancelled one would have run by now.
  EXPECT_EQ(cancelled_runs, 0);
  EXPECT_EQ(fired, 1);
}

TEST(Timers, PeriodicRunsUntilCancelled) {
  rt::TimerQueue queue;
  std::atomic<int> ticks = 0;
  auto timer = queue.run_every(5ms, [&] { ++ticks; });
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  timer.cancel();
  const int after_cancel = ticks;
  // Anything due later than the cancelled timer has run once this fires.
  rt::Notify fence;
  auto marker = queue.run_after(30ms, [&] { fence.notify_one(); });
  ASSERT_TRUE(fence.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)));
  EXPECT_EQ(ticks, after_cancel);

  // A handle that goes away takes its function with it; cancel from inside a run does not deadlock.
  std::atomic<int> self_cancel_runs = 0;
  rt::Timer self;
  rt::Notify self_done, assigned;
  self = queue.run_every(1ms, [&] {
    ASSERT_TRUE(assigned.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)));
    ++self_cancel_runs;
    self.cancel();
    self_done.notify_one();
  });
  assigned.notify_one();
  ASSERT_TRUE(self_done.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)));
  auto fence2 = queue.run_after(20ms, [&] { fence.notify_one(); });
  ASSERT_TRUE(fence.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)));
  EXPECT_EQ(self_cancel_runs, 1);
}
