#pragma once
// Shared by the Sortformer tests: a deterministic test signal, float files, and the random-weight
// model made by tools/gen_sortformer.py.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace sortformer_test {

// `seconds` of a 100 Hz → 7 kHz chirp plus low-heavy noise from a fixed seed, then `silent_tail` seconds of
// digital silence, 16 kHz.
std::vector<float> chirp_with_noise(double seconds, double silent_tail = 0.0, unsigned seed = 5);

// `seconds` of a slowly swelling comb of tones, one per FFT bin from 62.5 Hz to 7.8 kHz with phases
// from a fixed seed, each scaled so the front end's pre-emphasis leaves them equally loud; then
// `silent_tail` seconds of digital silence. Every mel bin holds energy far above float rounding,
// so two correct front ends agree to the last few digits.
std::vector<float> tone_comb(double seconds, double silent_tail, unsigned seed = 9);

void write_f32(const std::filesystem::path& path, const std::vector<float>& values);
std::vector<float> read_f32(const std::filesystem::path& path);

// Runs a program and fails the current test (returning false) when it cannot run or exits non-zero.
bool run_program(const std::string& program, const std::vector<std::string>& args);

// tools/gen_sortformer.py into `dir`/<variant>.onnx with one small block (fast in the tests).
std::filesystem::path generate_sortformer(const std::filesystem::path& dir, const std::string& variant,
                                          bool external_data = false);

}  // namespace sortformer_test
