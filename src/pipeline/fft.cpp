/*
 * Computes the power of 257 frequency bins from 512 real samples with a complex transform of half
 * the size. The constructor fills the tables once; power_spectrum only reads them and works on a
 * local array, so concurrent calls on one object do not disturb each other if their outputs
 * differ.
 */
#include "pipeline/fft.hpp"

#include <cmath>
#include <numbers>

namespace talvora_offline_lib::pipeline {
namespace {
constexpr std::size_t kFftSize = RealFft512::kSize;
constexpr std::size_t kHalf = kFftSize / 2;  // 256-point complex transform
}  // namespace

RealFft512::RealFft512() : twiddles_(kHalf / 2), split_twiddles_(kHalf + 1), bit_reverse_(kHalf) {
  for (std::size_t j = 0; j < kHalf / 2; ++j) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kHalf);
    twiddles_[j] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  for (std::size_t k = 0; k <= kHalf; ++k) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kFftSize);
    split_twiddles_[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  for (std::size_t i = 0; i < kHalf; ++i) {
    std::size_t r = 0;
    // Reverses the 8 bits of an index below 256: 1 becomes 128, and 6 (00000110) becomes 96
    // (01100000).
    for (std::size_t b = 0; b < 8; ++b)
      if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (7 - b);
    bit_reverse_[i] = static_cast<std::uint16_t>(r);
  }
}

void RealFft512::power_spectrum(std::span<const float> input, std::span<float> power) const {
  // Pack the even samples as real parts and the odd ones as imaginary parts, in bit-reversed order.
  std::complex<float> z[kHalf];
  for (std::size_t i = 0; i < kHalf; ++i) z[bit_reverse_[i]] = {input[2 * i], input[2 * i + 1]};
  for (std::size_t len = 2; len <= kHalf; len <<= 1) {
    const std::size_t half = len / 2;
    // Shorter stages use every stride-th root of the same table: stride is 128 at len 2 and 1 at
    // len 256, so the index stays below 128.
    const std::size_t stride = kHalf / len;
    for (std::size_t base = 0; base < kHalf; base += len) {
      for (std::size_t j = 0; j < half; ++j) {
        const std::complex<float> t = twiddles_[j * stride] * z[base + j + half];
        // Must come before the next line, which overwrites the old z[base + j] that both results
        // need.
        z[base + j + half] = z[base + j] - t;
        z[base + j] += t;
      }
    }
  }
  // Split the packed transform into the spectrum of the 512 real samples.
  for (std::size_t k = 0; k <= kHalf; ++k) {
    // The modulo maps bin 256 back to 0, because the packed transform repeats after 256 values.
    const std::complex<float> a = z[k % kHalf];
    const std::complex<float> b = std::conj(z[(kHalf - k) % kHalf]);
    const std::complex<float> even = 0.5f * (a + b);
    const std::complex<float> odd = std::complex<float>(0.0f, -0.5f) * (a - b);
    // For bin 0 this gives re + im of z[0], the sum of all samples; for bin 256 the root is -1 and
    // it gives re - im.
    const std::complex<float> x = even + split_twiddles_[k] * odd;
    power[k] = x.real() * x.real() + x.imag() * x.imag();
  }
}

}  // namespace talvora_offline_lib::pipeline
