#pragma once
// Stand-in diarizer models with the real input and output names, generated with python3-onnx.
//
// The segmentation model answers each window with its own first samples as logits, so a test
// scripts the per-frame classes by writing them into the audio (script_frames). The embedding
// model maps the features' mean over time through a fixed matrix to 256 values.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace talvora_test {

// `logits_per_window` values come back per window (4123 for the real geometry), shape [1, n/7, 7].
std::filesystem::path fake_segmentation_model(const std::filesystem::path& dir, std::size_t logits_per_window = 4123);
std::filesystem::path fake_embedding_model(const std::filesystem::path& dir);

// Writes the logits of one class per frame into samples [0, 589 × 7): the frame's class gets 1,
// every other class 0. `classes` has at most 589 entries (later frames: class 0, nobody).
void script_frames(std::vector<float>& samples, const std::vector<std::uint8_t>& classes);

// Class `cls` over grid frames [from, to) of a one-window recording.
void set_frames(std::vector<std::uint8_t>& classes, std::size_t from, std::size_t to, std::uint8_t cls);

}  // namespace talvora_test
