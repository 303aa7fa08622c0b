#include "capture/limits.hpp"

#include <algorithm>

namespace talvora_offline_lib::capture {

using util::runtime::SteadyClock;

bool CaptureLimits::ended() const { return cancel.is_cancelled() || SteadyClock::now() >= deadline; }

std::string CaptureLimits::why() const { return std::string(util::runtime::stop_cause(deadline)); }

util::runtime::Deadline CaptureLimits::within(SteadyClock::duration limit) const {
  return std::min(deadline, util::runtime::deadline_in(limit));
}

}  // namespace talvora_offline_lib::capture
