// The compute gate hands its one permit to waiting tasks in the order they began waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/gate.hpp"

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
