/*
 * Moves float data across the ONNX Runtime boundary with checks on both sides. Inputs are matched
 * against their shape before being copied into a tensor that owns its memory; outputs are checked
 * for kind and element type before a view without a copy is handed out. Runtime exceptions come
 * back as error results.
 */
#include "onnx/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

namespace talvora_offline_lib::onnx {

namespace {

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return fmt::format("element type {}", static_cast<int>(type));
  }
}

}  // namespace

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Result<Ort::Value> make_f32_tensor(std::vector<std::int64_t> shape, std::vector<float> data) {
  // Starting at 1 makes an empty shape hold one value, a scalar. A zero dimension gives 0 and
  // matches empty data; shape [2, 3] with five floats fails with "shape [2, 3] holds 6 values,
  // data has 5".
  std::uint64_t count = 1;
  bool valid = true;
  for (std::int64_t d : shape) {
    if (d < 0) valid = false;
    else count *= static_cast<std::uint64_t>(d);
  }
  if (!valid || count != data.size())
    return err(fmt::format("shape {} holds {} values, data has {}", shape_text(shape), valid ? count : 0, data.size()));
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    // The allocator overload gives the tensor its own buffer, needed because data is destroyed on
    // return.
    Ort::Value value = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
    // An empty vector may have a null data pointer, which memcpy must not receive.
    if (!data.empty()) std::memcpy(value.GetTensorMutableData<float>(), data.data(), data.size() * sizeof(float));
    return value;
  } catch (const Ort::Exception& e) {
    return err(std::string(e.what()));
  }
}

Result<F32View> ort_extract_f32_tensor(const Ort::Value& value) {
  try {
    if (!value.IsTensor()) return err(std::string("Cannot extract a Tensor<f32> from a value that is not a tensor"));
    const auto info = value.GetTensorTypeAndShapeInfo();
    const auto type = info.GetElementType();
    // GetTensorData<float> does not check the element type, so without this test other types would
    // be read as float bits.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return err(fmt::format("Cannot extract a Tensor<f32> from {}", element_type_name(type)));
    F32View view;
    view.shape = info.GetShape();
    view.values = std::span<const float>(value.GetTensorData<float>(), info.GetElementCount());
    return view;
  } catch (const Ort::Exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace talvora_offline_lib::onnx
