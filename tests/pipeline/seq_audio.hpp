#pragma once
// Audio made at test time for the sequential-path tests: WAV files written sample by sample, and
// speech synthesised with espeak-ng and sox.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace seq_test {

// A mono WAV of 32-bit IEEE floats (format 3).
void write_wav_f32(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate);
// A WAV header for `channels` × 16-bit samples at `rate` claiming `data_bytes` of audio, the data
// left as a hole: a long file that costs no disk.
void write_sparse_wav_s16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                          std::uint64_t data_bytes);

// Runs a shell-free command line (argv) and says whether it exited 0.
bool run_tool(const std::vector<std::string>& argv);
bool have_tool(const std::string& name);

// Speech of `text` as 16 kHz mono floats (espeak-ng to WAV, sox to 16 kHz mono), in espeak-ng's `voice`.
std::vector<float> synthesize(const std::filesystem::path& work_dir, const std::string& text,
                              const std::string& voice = "en-us");

}  // namespace seq_test
