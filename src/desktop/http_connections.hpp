#pragma once
// The task queue of our loopback HTTP servers (the window's media server, the dev server): every
// connection on a thread of a pool that grows with the connections open. A connection's thread
// waits for what its request waits for (a file on a mount that stopped answering, a command's
// answer, an event stream the page keeps open); with a fixed set of threads, enough such requests
// would leave every other request queued behind them. The cap only bounds a runaway client.
//
//   http.new_task_queue = [] { return new desktop::ConnectionThreads("media-server"); };
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::desktop {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  static constexpr std::size_t kMaxConnections = 1024;

  explicit ConnectionThreads(std::string name)
      : pool_({.name = std::move(name),
               .min_threads = 0,
               .max_threads = kMaxConnections,
               .keep_alive = std::chrono::seconds(10),
               .for_waiting = true}) {}

  void enqueue(std::function<void()> fn) override { pool_.spawn_detached(std::move(fn)); }
  // The listener has stopped: the connections still open end once their requests are answered.
  void shutdown() override { pool_.shutdown(); }

 private:
  util::runtime::ThreadPool pool_;
};

}  // namespace talvora_offline_lib::desktop
