// The compute gate: one permit, handed to waiting tasks in the order they asked.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/gate.hpp"

namespace {

using talvora_offline_lib::compute::ComputeGate;
using talvora_offline_lib::util::runtime::CancellationToken;
using talvora_offline_lib::util::runtime::WaitError;

// Starting a thread says nothing about when it reaches acquire, so the tests call this after each
// start to fix who stands where in the line.
void wait_until_waiting(const ComputeGate& gate, std::size_t n) {
  while (gate.waiting() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(ComputeGate, WaitingTasksGetThePermitInTheOrderTheyAsked) {
  ComputeGate gate;
  auto first = gate.acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_acquire().has_value());

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> tasks;
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      auto permit = gate.acquire();
      ASSERT_TRUE(permit.has_value());
      // The permit is declared before the lock and so outlives it: the number is recorded while
      // the permit is still held, which makes the vector the order of granting.
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // For i = 2 the loop goes on once three tasks wait. Without this the threads would race for
    // their places.
    wait_until_waiting(gate, static_cast<std::size_t>(i) + 1);
  }
  // Someone waits: a newcomer does not jump the line even though the permit comes free now.
  first->release();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(gate.permit_free());
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(ComputeGate, ACancelledWaiterLeavesTheLineForTheNext) {
  ComputeGate gate;
  auto held = gate.acquire();
  CancellationToken cancel;
  std::thread cancelled([&] { EXPECT_EQ(gate.acquire(cancel).error(), WaitError::cancelled); });
  wait_until_waiting(gate, 1);
  bool got = false;
  std::thread next([&] { got = gate.acquire().has_value(); });
  wait_until_waiting(gate, 2);
  cancel.cancel();
  cancelled.join();
  held->release();
  // The join also makes the plain bool readable here, since the thread's write happens before it
  // returns.
  next.join();
  EXPECT_TRUE(got);
}

}  // namespace
