/*
 * Drives a bounded channel from one or more threads and checks its order, its capacity, and how
 * waits end through a value, a deadline, a cancel or a close. Waits that should be ended by
 * another thread get kLong, so a lost wake-up shows up as a failed expectation instead of a hang,
 * while waits meant to run out get kShort. Helper threads are declared after the channel and token
 * they capture by reference, so they are joined before those are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "util/runtime/channel.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
namespace rt = talvora_offline_lib::util::runtime;

using runtime_test::kLong;
using runtime_test::kShort;

TEST(BoundedChannel, FifoWithinCapacityAndTrySendKeepsRejectedValue) {
  rt::BoundedChannel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.send(std::make_unique<int>(2)).has_value());

  // std::move is just a cast, so a refused send can leave the pointer with the caller. A
  // unique_ptr makes this visible: it would be null had the channel taken it.
  auto rejected = std::make_unique<int>(3);
  EXPECT_FALSE(ch.try_send(std::move(rejected)));
  ASSERT_NE(rejected, nullptr);  // still ours
  EXPECT_EQ(ch.send(std::move(rejected), rt::CancellationToken::never(), rt::deadline_in(kShort)).error(),
            rt::WaitError::timed_out);
  ASSERT_NE(rejected, nullptr);

  // The first star unwraps the result, the second the unique_ptr. Getting 1, 2 and then nothing
  // also shows that the refused 3 never entered the queue.
  EXPECT_EQ(**ch.recv(), 1);
  EXPECT_EQ(**ch.try_recv(), 2);
  EXPECT_FALSE(ch.try_recv());
  EXPECT_EQ(ch.recv(rt::CancellationToken::never(), rt::deadline_in(kShort)).error(), rt::WaitError::timed_out);
}

TEST(BoundedChannel, FullSendWaitsForAReceiver) {
  rt::BoundedChannel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  // It does not matter whether this thread runs before or after the send below starts: with one
  // slot, 2 fits once 1 has been taken.
  std::jthread receiver([&] { EXPECT_EQ(ch.recv(rt::CancellationToken::never(), rt::deadline_in(kLong)), 1); });
  EXPECT_TRUE(ch.send(2, rt::CancellationToken::never(), rt::deadline_in(kLong)).has_value());
  receiver.join();
  EXPECT_EQ(ch.try_recv(), 2);
}

TEST(BoundedChannel, CancellationEndsBlockedSendAndRecv) {
  rt::BoundedChannel<int> ch(1);
  rt::CancellationToken cancel;
  std::jthread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(ch.recv(cancel, rt::deadline_in(kLong)).error(), rt::WaitError::cancelled);

  ASSERT_TRUE(ch.try_send(1));
  // The token is still cancelled and the slot is taken, so the send has no way to succeed.
  EXPECT_EQ(ch.send(2, cancel, rt::deadline_in(kLong)).error(), rt::WaitError::cancelled);
  // A ready value wins over a cancelled token.
  EXPECT_EQ(ch.recv(cancel, rt::deadline_in(kLong)), 1);
}

TEST(BoundedChannel, CloseWakesWaitersAndLetsReceiversDrain) {
  rt::BoundedChannel<int> ch(1);
  std::jthread closer_of_empty([&] { ch.close(); });
  EXPECT_EQ(ch.recv(rt::CancellationToken::never(), rt::deadline_in(kLong)).error(), rt::WaitError::closed);

  rt::BoundedChannel<int> full(1);
  ASSERT_TRUE(full.try_send(7));
  std::jthread closer_of_full([&] { full.close(); });
  // Nobody receives from this channel yet, so it stays full and the close is what ends the send.
  EXPECT_EQ(full.send(8, rt::CancellationToken::never(), rt::deadline_in(kLong)).error(), rt::WaitError::closed);
  closer_of_full.join();
  EXPECT_FALSE(full.try_send(9));
  EXPECT_EQ(full.recv(), 7);  // queued before the close
  EXPECT_EQ(full.recv().error(), rt::WaitError::closed);
}

TEST(BoundedChannel, ManyProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  rt::BoundedChannel<int> ch(8);
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // The loop ends on the first error, which is closed once the queue has been drained.
      while (auto v = ch.recv(rt::CancellationToken::never(), rt::deadline_in(kLong))) {
        sum += *v;
        ++count;
      }
    });
  }
  {
    // The inner scope joins the producers before the close below; closing earlier would make their
    // remaining sends fail.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          // The values cover 1 to 8000 without overlap: producer 0 sends 1 to 2000, producer 3
          // sends 6001 to 8000.
          ASSERT_TRUE(ch.send(p * kPerProducer + i, rt::CancellationToken::never(), rt::deadline_in(kLong)));
        }
      });
    }
  }
  ch.close();
  // Clearing the vector joins the consumers, so both totals are final when they are read.
  consumers.clear();
  const long n = static_cast<long>(kProducers) * kPerProducer;
  EXPECT_EQ(count, n);
  // With n = 8000 the sum is 32004000. A lost or repeated item would show in the count, a swapped
  // one in the sum.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}
