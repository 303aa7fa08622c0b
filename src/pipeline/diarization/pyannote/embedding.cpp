/*
 * Computes a voice vector for a slice of audio and picks which samples of a speaker run form that
 * slice. The range function works on grid frames and the total sample count alone, so it can run
 * before any audio is read.
 */
#include "pipeline/diarization/pyannote/embedding.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include "onnx/tensor.hpp"
#include "pipeline/diarization/pyannote/segmentation.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

Result<std::vector<float>> speaker_embedding(const FbankTables& tables, Ort::Session& session,
                                             std::span<const float> samples) {
  std::vector<float> features = TRY(fbank_features(tables, samples));
  // Counted before the features are moved into the tensor.
  const auto frames = static_cast<std::int64_t>(features.size() / kFbankBins);
  Ort::Value input = TRY_CTX(
      onnx::make_f32_tensor({1, frames, static_cast<std::int64_t>(kFbankBins)}, std::move(features)), "tensor feats");

  const char* input_names[] = {"feats"};
  const char* output_names[] = {"embs"};
  std::vector<Ort::Value> outputs;
  // ONNX Runtime reports failures by throwing; they become error results here.
  try {
    outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("embedding session.run: {}", e.what()));
  }
  if (outputs.empty()) return err(std::string("extract embs: the model gave no output"));
  const onnx::F32View embs = TRY_CTX(onnx::ort_extract_f32_tensor(outputs.front()), "extract embs");
  if (embs.values.size() != kEmbeddingSize)
    return err(fmt::format("expected {} embedding floats, got {} (shape {})", kEmbeddingSize, embs.values.size(),
                           onnx::shape_text(embs.shape)));
  return std::vector<float>(embs.values.begin(), embs.values.end());
}

// At 16 kHz, a run from 10 s to 18 s has its middle at 14 s, is cut to 12.5–15.5 s and gives
// samples [200000, 248000).
std::pair<std::uint64_t, std::uint64_t> embedding_sample_range(std::uint64_t start_frame, std::uint64_t end_frame,
                                                               std::uint64_t n_samples) {
  double t0 = static_cast<double>(start_frame) * kFrameSeconds;
  double t1 = static_cast<double>(end_frame) * kFrameSeconds;
  if (t1 - t0 >= kEmbeddingCropSeconds) {
    const double middle = (t0 + t1) / 2.0;
    // The outer bounds keep rounding from pushing the crop outside the run.
    t0 = std::max(middle - kEmbeddingCropSeconds / 2.0, t0);
    t1 = std::min(middle + kEmbeddingCropSeconds / 2.0, t1);
  }
  const auto to_sample = [&](double t) {
    return std::min(static_cast<std::uint64_t>(t * static_cast<double>(kSampleRate)), n_samples);
  };
  const std::uint64_t first = to_sample(t0);
  const std::uint64_t end = to_sample(t1);
  // Keeps `end - first` from wrapping below zero in unsigned arithmetic.
  return {first, std::max(first, end)};
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
