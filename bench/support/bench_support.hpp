// Helpers the benchmark programs share: failing set-up steps throw (a benchmark has no error path
// to report through), and each run works in a throw-away folder of its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace talvora_bench {

template <typename T>
T must(talvora_offline_lib::Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class BenchDir {
 public:
  BenchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("talvora-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A random direction of `dim` dimensions, scaled to unit length.
inline std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> n(0.0F, 1.0F);
  std::vector<float> v(dim);
  float s = 0;
  for (float& x : v) {
    x = n(rng);
    s += x * x;
  }
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// A float vector as the little-endian blob the vector tables store.
inline std::vector<std::uint8_t> blob_of(const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The value below which the fraction `p` of the samples lie.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace talvora_bench
