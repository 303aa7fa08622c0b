#pragma once
// Work that may never return (a file system call on a network folder that went away): it runs on a
// thread of its own, and the caller waits for it with a token and a deadline. When the wait ends
// first, the caller goes on and the thread is left to finish; the work must therefore own what it
// uses (capture by value).
//
//   auto exists = TRY(run_on_own_thread("check the file", [path] { return is_regular_file(path); },
//                                       args.cancel(), 3s, args.deadline()));
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::runtime {

// The value of fn(), or "{step}: no answer within {n} s" once `limit` has passed, "{step}: the
// command's deadline passed" at `outer` (the caller's own deadline, when that comes first), or
// "{step}: stopped: {why}" when `cancel` fires (`why`: what cancelling the token means).
template <typename F>
Result<std::invoke_result_t<F&>> run_on_own_thread(std::string_view step, F fn, const CancellationToken& cancel,
                                                   std::chrono::milliseconds limit, Deadline outer = kNoDeadline,
                                                   std::string_view why = "Morvane is shutting down") {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<R> value;
  };
  const Deadline own = deadline_in(limit);
  const Deadline deadline = std::min(own, outer);
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fn = std::move(fn)]() mutable {
      R r = fn();
      std::lock_guard lock(shared->mutex);
      shared->value.emplace(std::move(r));
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("{}: no thread could be started: {}", step, e.what()));
  }
  std::unique_lock lock(shared->mutex);
  const auto waited = wait_on(shared->cv, lock, cancel, deadline, [&] { return shared->value.has_value(); });
  if (!waited) return std::move(*shared->value);
  if (*waited == WaitError::cancelled) return std::unexpected(fmt::format("{}: stopped: {}", step, why));
  if (outer < own) return std::unexpected(fmt::format("{}: the command's deadline passed", step));
  return std::unexpected(fmt::format("{}: no answer within {} s", step, static_cast<double>(limit.count()) / 1000.0));
}

}  // namespace talvora_offline_lib::util::runtime
