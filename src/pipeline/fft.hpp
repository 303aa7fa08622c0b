#pragma once
// A real-input FFT of 512 points for the feature front ends of the speech and speaker models.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvora_offline_lib::pipeline {

// A real-input FFT of 512 points (no scaling): a 256-point complex FFT of the even/odd pairs and a
// split step.
class RealFft512 {
 public:
  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kBins = kSize / 2 + 1;  // 257

  RealFft512();
  // `input` has 512 values; `power` receives re² + im² of the 257 bins.
  void power_spectrum(std::span<const float> input, std::span<float> power) const;

 private:
  std::vector<std::complex<float>> twiddles_;        // 128 roots for the 256-point transform
  std::vector<std::complex<float>> split_twiddles_;  // 256 roots for the split step
  std::vector<std::uint16_t> bit_reverse_;
};

}  // namespace talvora_offline_lib::pipeline
