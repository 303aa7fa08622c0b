#pragma once
// Cancellation and deadlines for every blocking wait in the program.
//
// A CancellationToken is a shared flag: copies observe and trigger the same cancellation. Waits take
// a token and a deadline so that no thread stays blocked after the work it waits for stopped
// mattering.
//
//   CancellationToken cancel;
//   auto reg = cancel.on_cancel([&] { child.kill(); });
//   auto item = channel.recv(cancel, deadline_in(5s));
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util::runtime {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// "Wait as long as it takes"; also what deadline_in gives for durations too long to represent.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, saturating at kNoDeadline.
Deadline deadline_in(SteadyClock::duration d);

// Why a wait ended without its result.
enum class WaitError { cancelled, timed_out, closed };

// "cancelled", "timed out" or "closed".
std::string_view to_string(WaitError e);

// What ended a command's token: "the command's deadline passed" once `deadline` is behind us, else
// "Morvane is shutting down" (the only other thing that cancels it).
std::string_view stop_cause(Deadline deadline);

// The value of a wait, or why it ended without one; a caller must look at it.
template <typename T = void>
using WaitResult = Expected<T, WaitError>;

// A registered cancellation callback; dropping it unregisters the callback (waiting for it to finish
// when it is running on another thread at that moment).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;
  ~CancelCallback() = default;

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelCallback(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class CancellationToken {
 public:
  // A fresh token that nobody has cancelled yet.
  CancellationToken() = default;
  // Shares the stop state of a std::jthread or any other stop source.
  explicit CancellationToken(std::stop_source source) : source_(std::move(source)) {}

  // A token that can never be cancelled; the default for optional token parameters. Costs no
  // allocation.
  static CancellationToken never() { return CancellationToken(std::stop_source(std::nostopstate)); }

  // Idempotent. Runs the registered callbacks on the calling thread.
  void cancel() const { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }
  bool can_be_cancelled() const { return source_.stop_possible(); }

  // Runs fn once on cancellation (at once, on this thread, when already cancelled). fn must not
  // throw and must not drop its own registration.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // Blocks until cancelled (true) or the deadline passes (false).
  bool wait_until(Deadline deadline) const;
  bool wait_for(SteadyClock::duration d) const { return wait_until(deadline_in(d)); }

  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  mutable std::stop_source source_;
};

// Waits on cv (whose lock the caller holds) until pred() holds (nullopt), the token is cancelled or
// the deadline passes. A ready predicate wins over cancellation and timeout, so a value that is
// already there is never thrown away. Wakers must notify cv while holding the same mutex.
template <typename Lock, typename Pred>
[[nodiscard]] std::optional<WaitError> wait_on(std::condition_variable_any& cv, Lock& lock,
                                               const CancellationToken& cancel, Deadline deadline, Pred pred) {
  const std::stop_token token = cancel.stop_token();
  const bool ready = deadline == kNoDeadline ? cv.wait(lock, token, pred) : cv.wait_until(lock, token, deadline, pred);
  if (ready) return std::nullopt;
  return token.stop_requested() ? WaitError::cancelled : WaitError::timed_out;
}

}  // namespace talvora_offline_lib::util::runtime
