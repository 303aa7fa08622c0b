#pragma once
// Float tensors in and out of ONNX Runtime sessions, shared by every model runner that needs an
// owned input tensor or a checked view of an output.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::onnx {

// A float tensor that owns a copy of `data`. Fails with ONNX Runtime's text, or with
// "shape {} holds {} values, data has {}" when the dimensions do not multiply to data.size()
// (a negative dimension never does). Callers wrap the text in their own context ("tensor feats: {}").
Result<Ort::Value> make_f32_tensor(std::vector<std::int64_t> shape, std::vector<float> data);

// A read-only view of an output tensor; valid while the Ort::Value lives.
struct F32View {
  std::vector<std::int64_t> shape;
  std::span<const float> values;  // row-major
};

// Fails with "Cannot extract a Tensor<f32> from {element type}" when the value is no float tensor,
// or with ONNX Runtime's text.
Result<F32View> ort_extract_f32_tensor(const Ort::Value& value);

// "[1, 589, 7]".
std::string shape_text(std::span<const std::int64_t> shape);

}  // namespace talvora_offline_lib::onnx
