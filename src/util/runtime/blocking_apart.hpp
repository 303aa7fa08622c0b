#pragma once
// run_blocking (util/runtime/thread_pool.hpp) for callers that answer its two failures differently:
// the task itself failing (it threw or was dropped unrun) apart from the error its body returned.
//
//   auto stored = run_blocking_apart("persist message", [&] { return persist(db, message); });
//   if (!stored) log("join persist message", stored.error().text);       // the task failed
//   else if (!*stored) log("persist message", stored->error());          // the body's error
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/result.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::util::runtime {

// The failure of a blocking task itself.
struct JoinFailure {
  std::string text;  // "join {step}: {cause}", the text run_blocking reports
};

// Runs fn on the blocking pool (inline where blocking_work_runs_here()) and waits for it. The outer error
// is the task's own failure, the inner Result the body's (a plain value is wrapped).
template <typename F>
auto run_blocking_apart(std::string_view step, F&& fn)
    -> Expected<typename detail::BlockingResult<std::invoke_result_t<F&>>::type, JoinFailure> {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::BlockingResult<R>::type;
  using Apart = Expected<Out, JoinFailure>;
  // Built in place: the body's own error must never be taken for the task's.
  auto finish = [](auto& source) -> Apart {
    if constexpr (std::is_void_v<R>) {
      source();
      return Apart(std::in_place, Out{});
    } else {
      return Apart(std::in_place, Out(source()));
    }
  };
  try {
    if (blocking_work_runs_here()) return finish(fn);
    auto future = blocking_pool().spawn([&fn]() -> R { return fn(); });
    auto get = [&future]() -> R { return future.get(); };
    return finish(get);
  } catch (...) {
    return std::unexpected(JoinFailure{detail::join_error(step, std::current_exception())});
  }
}

}  // namespace talvora_offline_lib::util::runtime
