#include "app/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "support/test_support.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace talvora_offline_lib;
using util::runtime::CancellationToken;

// What owns a BackgroundTasks and is kept alive by what it runs: once everyone else has let go, the
// owner, and with it the tasks, goes on the thread of that task or worker.
struct Owner {
  std::shared_ptr<app::BackgroundTasks> tasks = std::make_shared<app::BackgroundTasks>(CancellationToken{});
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ~Owner() {
    auto flag = gone;
    tasks.reset();
    flag->store(true);
  }
};

// A one-shot task or a worker holding the last reference to the owner of its BackgroundTasks: the
// shutdown that runs on its own thread waits for the others, not for itself.
TEST(BackgroundTasks, ATaskOrWorkerHoldingTheLastReferenceToItsOwnerLetsItGo) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "task");
    auto owner = std::make_shared<Owner>();
    const auto gone = owner->gone;
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    // Another task that is still running when the owner goes: the shutdown waits for it.
    auto other_may_end = std::make_shared<std::atomic<bool>>(false);
    auto other_ended = std::make_shared<std::atomic<bool>>(false);
    owner->tasks->spawn("other", [other_may_end, other_ended](const CancellationToken&) -> Status {
      talvora_test::eventually([&] { return other_may_end->load(); });
      other_ended->store(true);
      return {};
    });
    std::function<void()> hold = [owner, dropped] { talvora_test::eventually([&] { return dropped->load(); }); };
    if (worker) {
      owner->tasks->start_worker("holder", [hold](const CancellationToken&) { hold(); });
    } else {
      owner->tasks->spawn("holder", [hold](const CancellationToken&) -> Status {
        hold();
        return {};
      });
    }
    hold = nullptr;
    owner.reset();
    dropped->store(true);
    other_may_end->store(true);
    if (!talvora_test::eventually([&] { return gone->load(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the owner never went: its shutdown waits on the thread it runs on";
      // That thread is stuck for good, and the pool it belongs to would wait for it at exit.
      std::fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_TRUE(other_ended->load());
  }
}

}  // namespace

namespace {

// A task that waits on something outside (a device, a model's load) runs on a thread of its own, not
// on the blocking pool, and shutdown still waits for it to end.
TEST(BackgroundTasks, ATaskOnAThreadOfItsOwnIsOffThePoolAndShutdownWaitsForIt) {
  const CancellationToken stop;
  app::BackgroundTasks tasks(stop);
  std::atomic<int> on_pool{-1};
  std::atomic<bool> ended{false};
  tasks.spawn_on_own_thread("waits outside", [&](const CancellationToken& token) -> Status {
    on_pool = util::runtime::on_fixed_pool_thread() ? 1 : 0;
    while (!token.is_cancelled()) std::this_thread::yield();
    ended = true;
    return {};
  });
  ASSERT_TRUE(talvora_test::eventually([&] { return on_pool.load() >= 0; }));
  EXPECT_EQ(on_pool.load(), 0);
  EXPECT_EQ(tasks.running_tasks(), 1u);
  EXPECT_TRUE(tasks.shutdown());
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(tasks.running_tasks(), 0u);
}

}  // namespace
