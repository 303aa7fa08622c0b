#pragma once
// The calls of one bridge run: when assistant access is turned off or the application quits, the
// run abandons the calls still in progress. Their waits end (the token is cancelled) and whatever
// they would still write is refused, so an abandoned call changes nothing after abandon() returns.
//
//   auto hold = TRY(guard.begin_write());   // refused once abandoned
//   ... one database transaction ...
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::assistant {

class CallGuard {
 public:
  // Kept while one write runs; abandon() waits for it.
  using WriteHold = std::shared_lock<std::shared_mutex>;

  // Cancelled by abandon(); every wait of a call takes it.
  const util::runtime::CancellationToken& token() const { return token_; }
  bool abandoned() const { return token_.is_cancelled(); }

  // A hold for one write, or the refusal "the assistant's access ended; nothing was saved".
  Result<WriteHold> begin_write() const;

  // Cancels the token, waits for a write in progress and refuses every later one. Idempotent.
  void abandon();

 private:
  mutable std::shared_mutex writes_;
  util::runtime::CancellationToken token_;
};

// The text of a write refused after abandon().
inline constexpr std::string_view kAbandonedWriteText = "the assistant's access ended; nothing was saved";

}  // namespace talvora_offline_lib::assistant
