#include "assistant/call_guard.hpp"

namespace talvora_offline_lib::assistant {

Result<CallGuard::WriteHold> CallGuard::begin_write() const {
  WriteHold hold(writes_);
  if (abandoned()) return err(std::string(kAbandonedWriteText));
  return hold;
}

void CallGuard::abandon() {
  token_.cancel();
  // A write that took its hold before the cancel ends first; every later one sees the token.
  std::unique_lock wait_for_writes(writes_);
}

}  // namespace talvora_offline_lib::assistant
