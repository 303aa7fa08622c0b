#pragma once
// Showing that work grows linearly with its input without timing anything against the wall clock:
// the calling thread's CPU time (which other processes' load does not add to) for an input and for
// the same input grown kGrowthFactor times. Linear work takes about 16 times as long, quadratic
// work 256 times; kLinearGrowthBound leaves room for a busy machine's cache and frequency effects,
// and quadratic work cannot meet it even on an idle machine.
//
//   const double small = talvora_test::best_cpu_seconds([&] { detect(make(n)); });
//   const double large = talvora_test::best_cpu_seconds([&] { detect(make(n * kGrowthFactor)); });
//   EXPECT_LE(large, talvora_test::kLinearGrowthBound * small);
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace talvora_test {

inline constexpr std::size_t kGrowthFactor = 16;
inline constexpr double kLinearGrowthBound = 64.0;

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The least CPU time of the calling thread over `runs` runs of `work`.
template <typename Work>
double best_cpu_seconds(Work&& work, int runs = 3) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_seconds();
    work();
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

}  // namespace talvora_test
