#pragma once
// Helpers for the dependency smoke tests.
#include <filesystem>
#include <string>
#include <vector>

namespace deps_test {

// Decodes any media file with ffmpeg to 16 kHz mono f32 samples, the input every speech model takes.
std::vector<float> decode_16k_mono(const std::filesystem::path& media);

// Keeps ggml, whisper.cpp and llama.cpp chatter out of the test output.
void silence_ggml_logs();

}  // namespace deps_test
