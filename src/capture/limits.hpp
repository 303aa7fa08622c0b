#pragma once
// What bounds a start or a stop besides its own waits' limits: the caller's token (shutdown, or a
// command's token that its deadline also cancels) and the caller's deadline.
//
//   auto mic = spawn_mic_thread(audio, device, std::move(tx), 5s, {args.cancel(), args.deadline()});
//   if (limits.ended()) return std::unexpected(CaptureError::other("start: stopped: " + limits.why()));
#include <string>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::capture {

struct CaptureLimits {
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;

  // True once the token fired or the deadline passed.
  bool ended() const;
  // What ended them: "the command's deadline passed" once the deadline is behind us, else
  // "Morvane is shutting down".
  std::string why() const;
  // The earlier of the caller's deadline and now + `limit`.
  util::runtime::Deadline within(util::runtime::SteadyClock::duration limit) const;
};

}  // namespace talvora_offline_lib::capture
