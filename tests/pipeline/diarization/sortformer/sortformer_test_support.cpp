/*
 * Makes the sortformer tests' inputs: seeded audio signals, raw float files and generated ONNX
 * models. A reference check writes its samples with write_f32, hands the path to a Python script
 * through run_program and loads the answer with read_f32. Model generation takes the same
 * run_program path, so a failing script marks the calling test as failed without ending it.
 */
#include "pipeline/diarization/sortformer/sortformer_test_support.hpp"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "util/process.hpp"

namespace sortformer_test {

std::vector<float> chirp_with_noise(double seconds, double silent_tail, unsigned seed) {
  constexpr double kRate = 16000.0;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  const auto tail = static_cast<std::size_t>(silent_tail * kRate);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  // Leaky-integrated noise: the front end's pre-emphasis turns it back into white noise, so even the
  // lowest mel bins hold energy well above the float rounding of the spectrum.
  float low = 0.0f;
  std::vector<float> out(n + tail, 0.0f);
  const double f0 = 100.0, f1 = 7000.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // Phase is the integral of a frequency rising linearly from f0 to f1, hence the division by
    // two. Without it the sweep would end at 100 + 2 * 6900 = 13900 Hz, past the 8000 Hz half
    // rate.
    const double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * seconds));
    low = 0.97f * low + noise(rng);
    out[i] = static_cast<float>(0.4 * std::sin(phase)) + low;
  }
  return out;
}

std::vector<float> tone_comb(double seconds, double silent_tail, unsigned seed) {
  constexpr double kRate = 16000.0;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(n + static_cast<std::size_t>(silent_tail * kRate), 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  // Tones run from 62.5 Hz to 7812.5 Hz, below half the sample rate. Dividing by the filter gain
  // leaves each at amplitude 0.002 after pre-emphasis, before the slow modulation below.
  for (int k = 2; k <= 250; ++k) {
    const double w = 2.0 * std::numbers::pi * k * 31.25 / kRate;
    const double gain = std::hypot(1.0 - 0.97 * std::cos(w), 0.97 * std::sin(w));  // of the pre-emphasis
    const double amp = 0.002 / gain;
    const double ph = phase(rng);
    for (std::size_t i = 0; i < n; ++i) out[i] += static_cast<float>(amp * std::sin(w * static_cast<double>(i) + ph));
  }
  // The envelope swings between 0.2 and 1.0, so the level varies but the tones never fade to zero.
  for (std::size_t i = 0; i < n; ++i)
    out[i] *= static_cast<float>(0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 1.3 * static_cast<double>(i) / kRate));
  return out;
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  // Opening at the end makes tellg the byte count, hence the seek back before reading.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> out(static_cast<std::size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

bool run_program(const std::string& program, const std::vector<std::string>& args) {
  namespace util = talvora_offline_lib::util;
  auto out = util::run({.program = program, .args = args}, {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(out) << out.error();
  if (!out) return false;
  EXPECT_TRUE(out->status.success()) << program << ": " << out->stderr_data;
  return out->status.success();
}

std::filesystem::path generate_sortformer(const std::filesystem::path& dir, const std::string& variant,
                                          bool external_data) {
  // The suffix keeps both forms of a variant apart in one directory: good.onnx and good-ext.onnx.
  const auto path = dir / (variant + (external_data ? "-ext" : "") + ".onnx");
  std::vector<std::string> args = {std::string(TALVORA_SOURCE_DIR) + "/tools/gen_sortformer.py", path.string(),
                                   "--layers", "1", "--ffn", "512", "--variant", variant};
  if (external_data) args.push_back("--external-data");
  run_program("/usr/bin/python3", args);
  return path;
}

}  // namespace sortformer_test
