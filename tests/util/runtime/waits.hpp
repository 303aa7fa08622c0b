#pragma once
// Deadlines for the runtime tests. A wait that should succeed gets many seconds, so a slow machine
// never fails a test; a wait that should time out gets a short one.
#include <chrono>

namespace runtime_test {

inline constexpr std::chrono::seconds kLong{20};
inline constexpr std::chrono::milliseconds kShort{50};

}  // namespace runtime_test
