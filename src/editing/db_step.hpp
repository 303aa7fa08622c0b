#pragma once
// How a segment edit reaches the database. The edit commands are dispatched to the blocking pool,
// where the step runs inline. A caller on the task pool, whose threads must stay free, moves the
// step to the blocking pool and waits for it. Any other caller
// (the queue worker, the assistant's edit store, tools, benchmarks) blocks for the result anyway, so
// the step runs on its own thread rather than paying a hand-off to another one.
#include <exception>
#include <string_view>
#include <utility>

#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::editing {

// `fn` returns a Result; a throw becomes "join {step}: {cause}" either way.
template <typename F>
auto run_db_step(std::string_view step, F&& fn) -> decltype(fn()) {
  if (util::runtime::task_pool().on_worker_thread()) return util::runtime::run_blocking(step, std::forward<F>(fn));
  try {
    return fn();
  } catch (...) {
    return std::unexpected(util::runtime::detail::join_error(step, std::current_exception()));
  }
}

}  // namespace talvora_offline_lib::editing
