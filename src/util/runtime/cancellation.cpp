/*
 * Turns durations into saturating deadlines, words the reasons a wait ended, and lets a token run
 * callbacks or block its caller.
 */
#include "util/runtime/cancellation.hpp"

#include <mutex>

namespace talvora_offline_lib::util::runtime {

Deadline deadline_in(SteadyClock::duration d) {
  const auto now = SteadyClock::now();
  if (d <= SteadyClock::duration::zero()) return now;
  // Compares with the room left before adding, since now + d would overflow for a huge d such as
  // duration::max().
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

std::string_view to_string(WaitError e) {
  switch (e) {
    case WaitError::cancelled: return "cancelled";
    case WaitError::timed_out: return "timed out";
    case WaitError::closed: return "closed";
  }
  return "unknown wait error";
}

std::string_view stop_cause(Deadline deadline) {
  if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return "the command's deadline passed";
  return "Morvane is shutting down";
}

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  return CancelCallback(std::make_unique<CancelCallback::Callback>(source_.get_token(), std::move(fn)));
}

bool CancellationToken::wait_until(Deadline deadline) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so the wait ends only by cancellation, which wakes cv through the
  // stop token, or by timeout.
  return wait_on(cv, lock, *this, deadline, [] { return false; }) == WaitError::cancelled;
}

}  // namespace talvora_offline_lib::util::runtime
