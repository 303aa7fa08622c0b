#pragma once
// The speech tests' name for the shared environment guard (support/env_guard.hpp).
#include "support/env_guard.hpp"

namespace stt_test {

using talvora_test::EnvGuard;

}  // namespace stt_test
