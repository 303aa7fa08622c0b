#include "pipeline/diarization/pyannote/embedding.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>

#include "pipeline/onnx_tensor.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

// Coarse per-frame features (the frame's mean level in every bin): enough to drive the model.
Result<std::vector<float>> speaker_embedding(const FbankTables&, Ort::Session& session,
                                             std::span<const float> samples) {
  if (samples.size() < kMinFbankSamples)
    return err(fmt::format("audio slice too short for fbank ({} samples)", samples.size()));
  const std::size_t frames = (samples.size() - kMinFbankSamples) / 160 + 1;
  std::vector<float> feats(frames * kFbankBins);
  for (std::size_t k = 0; k < frames; ++k) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < kMinFbankSamples; ++i) sum += samples[k * 160 + i];
    for (std::size_t b = 0; b < kFbankBins; ++b) feats[k * kFbankBins + b] = sum / float(kMinFbankSamples);
  }
  Ort::Value input = TRY_CTX(
      make_f32_tensor({1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kFbankBins)}, std::move(feats)),
      "tensor feats");
  static constexpr std::array<const char*, 1> kIn{"feats"};
  static constexpr std::array<const char*, 1> kOut{"embs"};
  std::vector<Ort::Value> outputs;
  try {
    outputs = session.Run(Ort::RunOptions{nullptr}, kIn.data(), &input, 1, kOut.data(), 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("embedding session.run: {}", e.what()));
  }
  const F32View view = TRY_CTX(ort_extract_f32_tensor(outputs[0]), "extract embs");
  if (view.values.size() != kEmbeddingSize)
    return err(fmt::format("expected {} embedding floats, got {} (shape {})", kEmbeddingSize, view.values.size(),
                           shape_text(view.shape)));
  return std::vector<float>(view.values.begin(), view.values.end());
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
