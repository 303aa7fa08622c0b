// The compute gate hands its one permit to waiting tasks in the order they began waiting, and
// take_permit, the one way the program takes it, never makes a fixed pool's thread wait.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/gate.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;
using talvora_offline_lib::compute::ComputeGate;

void wait_for_waiters(const ComputeGate& gate, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gate.waiting() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.waiting(), n);
}

TEST(ComputeGate, WaitersAreServedInTheOrderTheyAsked) {
  for (int round = 0; round < 20; ++round) {
    ComputeGate gate;
    auto held = gate.try_acquire();
    ASSERT_TRUE(held);

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> tasks;
    constexpr int kTasks = 6;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        auto permit = gate.acquire();
        ASSERT_TRUE(permit);
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
      wait_for_waiters(gate, static_cast<std::size_t>(i) + 1);
    }
    held->release();
    for (auto& t : tasks) t.join();
    std::vector<int> expected;
    for (int i = 0; i < kTasks; ++i) expected.push_back(i);
    ASSERT_EQ(order, expected) << "round " << round;
    EXPECT_TRUE(gate.permit_free());
  }
}

TEST(ComputeGate, ACancelledWaiterLeavesTheQueueWithoutBlockingTheNext) {
  ComputeGate gate;
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  talvora_offline_lib::util::runtime::CancellationToken cancel;
  std::thread first([&] { EXPECT_FALSE(gate.acquire(cancel).has_value()); });
  wait_for_waiters(gate, 1);
  bool second_ran = false;
  std::thread second([&] { second_ran = gate.acquire().has_value(); });
  wait_for_waiters(gate, 2);
  cancel.cancel();
  first.join();
  held->release();
  second.join();
  EXPECT_TRUE(second_ran);
}

}  // namespace

namespace {

namespace rt = talvora_offline_lib::util::runtime;
using talvora_offline_lib::compute::take_permit;

// take_permit never makes a thread of a fixed pool wait: the permit's holder may need that very
// pool to finish. There the permit is taken only when it is free; a thread of its own waits in turn.
TEST(TakePermit, AFixedPoolThreadNeverWaitsForThePermit) {
  ComputeGate gate;
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  for (rt::ThreadPool* pool : {&rt::blocking_pool(), &rt::task_pool()}) {
    auto refused = pool->spawn([&] { return take_permit(&gate, rt::CancellationToken::never(), rt::kNoDeadline); }).get();
    ASSERT_FALSE(refused.has_value()) << pool->options().name;
    EXPECT_EQ(refused.error(), "compute permit: busy, and a shared pool's thread never waits for it");
  }
  EXPECT_EQ(gate.waiting(), 0u);

  // A thread of its own waits, and ends with its token or its deadline.
  rt::CancellationToken cancel;
  std::thread waiter([&] {
    auto r = take_permit(&gate, cancel, rt::kNoDeadline);
    EXPECT_EQ(r ? std::string("taken") : r.error(), "compute permit: cancelled");
  });
  wait_for_waiters(gate, 1);
  cancel.cancel();
  waiter.join();
  auto late = take_permit(&gate, rt::CancellationToken::never(), rt::deadline_in(20ms));
  EXPECT_EQ(late ? std::string("taken") : late.error(), "compute permit: timed out");

  held.reset();
  auto free = rt::blocking_pool().spawn([&] { return take_permit(&gate, rt::CancellationToken::never(), rt::kNoDeadline); }).get();
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_TRUE(free->holds());
  EXPECT_EQ(take_permit(nullptr, rt::CancellationToken::never(), rt::kNoDeadline).error(),
            "compute permit: the compute gate is not set up");
}

}  // namespace
