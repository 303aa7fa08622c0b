// Cancellation tokens, Notify, Semaphore and RwLock under real threads. Deadlines are generous: a
// wait that should succeed gets many seconds, so a slow machine never fails a test; a wait that
// should time out gets a short one and is expected to return timed_out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
namespace rt = talvora_offline_lib::util::runtime;

using runtime_test::kLong;
using runtime_test::kShort;

TEST(CancellationToken, CopiesShareStateAndCallbacksRunOnce) {
  rt::CancellationToken token;
  rt::CancellationToken copy = token;
  int fired = 0, dropped_fired = 0;
  // The handle keeps the callback registered, so it must outlive the cancel. The one in the block
  // below is destroyed first, which withdraws its callback.
  auto reg = copy.on_cancel([&] { ++fired; });
  { auto dropped = token.on_cancel([&] { ++dropped_fired; }); }

  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  // A second cancel is harmless and must not run the callback again, hence fired stays at 1.
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped_fired, 0);

  // Registering on an already cancelled token runs the callback at once.
  int late = 0;
  auto late_reg = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);

  // A never token ignores cancel, so it can be passed wherever a wait needs a token but should end
  // by other means.
  auto never = rt::CancellationToken::never();
  never.cancel();
  EXPECT_FALSE(never.is_cancelled());
  EXPECT_FALSE(never.can_be_cancelled());
}

TEST(CancellationToken, WaitEndsOnCancelFromAnotherThreadOrAtDeadline) {
  rt::CancellationToken token;
  EXPECT_FALSE(token.wait_for(kShort));

  // The lambda holds its own copy of the token; cancelling that copy ends the wait on the original
  // because they share state.
  std::jthread canceller([token] { token.cancel(); });
  EXPECT_TRUE(token.wait_for(kLong));

  // A std::jthread's stop source works as a token.
  std::stop_source source;
  // The token is tied to the source rather than to a snapshot of it, so a stop requested
  // afterwards is still seen.
  rt::CancellationToken shared(source);
  source.request_stop();
  EXPECT_TRUE(shared.is_cancelled());
}

TEST(Notify, PermitBeforeWaitIsKeptButOnlyOne) {
  // With nobody waiting, the two notifies collapse into one stored permit: the first wait uses it
  // up and the second runs into its deadline.
  rt::Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.wait(rt::CancellationToken::never(), rt::deadline_in(kLong)).has_value());
  auto second = notify.wait(rt::CancellationToken::never(), rt::deadline_in(kShort));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), rt::WaitError::timed_out);
}

TEST(Notify, TwoNotifiesWakeTwoWaiters) {
  rt::Notify notify;
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (notify.wait(rt::CancellationToken::never(), rt::deadline_in(kLong))) ++woken;
    });
  }
  // Both threads must be waiting before the notifies. If neither were, the two calls would leave a
  // single permit, one thread would time out and woken would be 1. The deadline keeps the spin
  // from running forever.
  auto deadline = rt::deadline_in(kLong);
  while (notify.waiting() < 2 && rt::SteadyClock::now() < deadline) std::this_thread::yield();
  notify.notify_one();
  notify.notify_one();
  waiters.clear();
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyWaitersWakesCurrentWaitersOnly) {
  rt::Notify notify;
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (notify.wait(rt::CancellationToken::never(), rt::deadline_in(kLong))) ++woken;
    });
  }
  // notify_waiters stores nothing, so a thread that began to wait after it would miss the wake-up.
  // Hence all three must be queued first.
  auto deadline = rt::deadline_in(kLong);
  while (notify.waiting() < 3 && rt::SteadyClock::now() < deadline) std::this_thread::yield();
  notify.notify_waiters();
  // Clearing joins the threads, so woken has its final value.
  waiters.clear();
  EXPECT_EQ(woken, 3);
  // Nothing was stored for later waiters.
  EXPECT_EQ(notify.wait(rt::CancellationToken::never(), rt::deadline_in(kShort)).error(), rt::WaitError::timed_out);

  rt::CancellationToken cancel;
  // The cancel may land before or during the wait; both end in cancelled, as no permit is stored.
  std::jthread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(notify.wait(cancel, rt::deadline_in(kLong)).error(), rt::WaitError::cancelled);
}

TEST(Semaphore, PermitsAreCountedAndReturnedByRaii) {
  // The free count goes 2, then 0 with a and b held, 1 when a's permit is released, 0 when c takes
  // it, and 1 at the end.
  rt::Semaphore sem(2);
  auto a = sem.acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.acquire(rt::CancellationToken::never(), rt::deadline_in(kShort)).error(), rt::WaitError::timed_out);

  // A permit released on another thread lets a blocked acquire through.
  std::jthread releaser([p = std::move(*a)]() mutable { p.release(); });
  auto c = sem.acquire(rt::CancellationToken::never(), rt::deadline_in(kLong));
  EXPECT_TRUE(c.has_value());
  // forget gives up the permit without returning it, so the semaphore shrinks for good and c's
  // release brings the count to 1, not 2.
  b->forget();
  c->release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, ConcurrencyNeverExceedsPermits) {
  rt::Semaphore sem(3);
  std::atomic<int> inside = 0, peak = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // The permit is returned at the end of each pass, after the decrement of inside. Were it
        // returned earlier, a fourth thread could enter while this one was still counted, and peak
        // could exceed 3.
        auto permit = sem.acquire(rt::CancellationToken::never(), rt::deadline_in(kLong));
        ASSERT_TRUE(permit);
        int now = ++inside;
        int seen = peak.load();
        // Raises peak to now unless another thread has already stored as much. A failed exchange
        // reloads seen: with now at 2 and peak just raised to 3 elsewhere, seen becomes 3 and the
        // loop ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  threads.clear();
  // An upper bound rather than equality, since scheduling may never bring three threads inside
  // together.
  EXPECT_LE(peak, 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, CancelAndCloseEndWaits) {
  // With no permits to hand out, each blocked acquire below can end early only through the cancel
  // or the close.
  rt::Semaphore sem(0);
  rt::CancellationToken cancel;
  std::jthread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(sem.acquire(cancel, rt::deadline_in(kLong)).error(), rt::WaitError::cancelled);

  std::jthread closer([&] { sem.close(); });
  EXPECT_EQ(sem.acquire(rt::CancellationToken::never(), rt::deadline_in(kLong)).error(), rt::WaitError::closed);
  sem.add_permits(1);
  // Closing is final: a permit added afterwards is not handed out.
  EXPECT_FALSE(sem.try_acquire());
}

TEST(RwLock, ReadersShareWritersExclude) {
  rt::RwLock<std::vector<int>> lock(std::vector<int>{1, 2});
  {
    auto r1 = lock.read();
    // A second reader on another thread gets in while r1 is held.
    std::jthread other([&] {
      auto r2 = lock.read(rt::CancellationToken::never(), rt::deadline_in(kLong));
      ASSERT_TRUE(r2);
      EXPECT_EQ((*r2)->size(), 2u);
    });
    // Joining while r1 is still held is what proves sharing; if readers excluded each other, r2
    // would time out.
    other.join();
    EXPECT_FALSE(lock.try_write());
    EXPECT_EQ(lock.write(rt::CancellationToken::never(), rt::deadline_in(kShort)).error(), rt::WaitError::timed_out);
  }
  {
    // The block ends the exclusive hold before the read below, which has no deadline and would
    // otherwise never return.
    auto w = lock.write();
    w->push_back(3);
    EXPECT_FALSE(lock.try_read());
  }
  EXPECT_EQ(lock.read()->back(), 3);
}

TEST(RwLock, WaitingWriterHoldsBackNewReadersUntilItGivesUp) {
  rt::RwLock<int> lock(0);
  // Held to the end of the test, so the writer can never get the lock and must leave through its
  // token.
  auto reader = lock.read();
  rt::CancellationToken writer_cancel;
  std::atomic<bool> writer_done = false;
  std::jthread writer([&] {
    auto w = lock.write(writer_cancel, rt::deadline_in(kLong));
    EXPECT_EQ(w.error(), rt::WaitError::cancelled);
    writer_done = true;
  });
  // Once the writer queues, new readers wait behind it.
  auto deadline = rt::deadline_in(kLong);
  while (lock.try_read() && rt::SteadyClock::now() < deadline) std::this_thread::yield();
  // Just a reader holds the lock here, so the timeout comes from the queued writer and not from
  // the holder.
  EXPECT_EQ(lock.read(rt::CancellationToken::never(), rt::deadline_in(kShort)).error(), rt::WaitError::timed_out);

  // The writer giving up lets readers in again.
  writer_cancel.cancel();
  // The join makes sure the writer has left the queue before the last read, which then shares the
  // lock with the first reader.
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(lock.read(rt::CancellationToken::never(), rt::deadline_in(kLong)).has_value());
}
