/*
 * Checks a model against what the engine passes and reads: at load on the declared names, types
 * and shapes, and after a run on the tensors themselves. check_model_interface compares the
 * session with the two port tables and answers whether the chunk length is fixed.
 * read_custom_metadata copies the model's metadata into a map, from which silence_embedding_from
 * parses the silence vector. read_output repeats the shape check on real data, because a declared
 * axis may be open and its size is known only after the run. Exceptions from ONNX Runtime while
 * the session is queried are turned into error texts.
 */
#include "pipeline/diarization/sortformer/model_interface.hpp"

#include <fmt/core.h>
#include <onnxruntime_cxx_api.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "onnx/tensor.hpp"
#include "pipeline/diarization/sortformer/compression.hpp"
#include "pipeline/diarization/sortformer/errors.hpp"
#include "pipeline/diarization/sortformer/features.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {
namespace {

constexpr std::string_view kV2Refusal =
    "this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. Export Nemotron-3 "
    "Diarization with scripts/export_diar_sortformer";

// An input or output as the engine passes or reads it: element type, rank, and the fixed size of each axis (-1: any).
struct Port {
  const char* name;
  ONNXTensorElementDataType type;
  std::vector<std::int64_t> dims;
};

// The chunk input must stay first: check_model_interface reads its declared shape as entry 0.
const Port kInputs[] = {
    {"chunk", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kMelBins)}},
    {"chunk_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1}},
    {"spkcache", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kEmbeddingWidth)}},
    {"spkcache_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1}},
    {"fifo", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kEmbeddingWidth)}},
    {"fifo_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1}},
};

// A name added here also needs a presence check in check_model_interface, which dereferences the
// lookup of each name without testing it.
const Port kOutputs[] = {
    {"preds_diar", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kSpeakers)}},
    {"preds_hires", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kSpeakers)}},
    {"chunk_pre_encode_embs", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, -1, static_cast<std::int64_t>(kEmbeddingWidth)}},
};

std::string model_error(std::string_view message) { return sortformer_error(SortformerErrorKind::Model, message); }
std::string config_error(std::string_view message) { return sortformer_error(SortformerErrorKind::Config, message); }

// "f32 [1, ?, 128]".
std::string describe(ONNXTensorElementDataType type, const std::vector<std::int64_t>& shape) {
  // Other element types are shown by their number, so the error text still tells them apart.
  std::string text = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT   ? "f32"
                     : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? "i64"
                     : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? "i32"
                                                                    : fmt::format("element type {}", static_cast<int>(type));
  text += " [";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return text + "]";
}

// The declared type and shape of one input or output, when it is a tensor.
struct Declared {
  bool tensor = false;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;
};

Declared declared(const Ort::TypeInfo& info) {
  Declared d;
  // Anything but a tensor, such as a sequence or map, keeps `tensor` false, and fits() then
  // refuses it whatever the port expects.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return d;
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  d.tensor = true;
  d.type = tensor.GetElementType();
  d.shape = tensor.GetShape();
  return d;
}

// A declared shape of the right rank whose fixed axes match; open axes (-1) and undeclared shapes pass.
bool fits(const Declared& d, const Port& e) {
  if (!d.tensor || d.type != e.type) return false;
  if (d.shape.empty()) return true;
  if (d.shape.size() != e.dims.size()) return false;
  // A declared [1, 3040, 128] fits the port [1, -1, 128], while [1, 3040, 80] fails on the last
  // axis, as 80 is not 128.
  for (std::size_t i = 0; i < e.dims.size(); ++i)
    if (d.shape[i] >= 0 && e.dims[i] >= 0 && d.shape[i] != e.dims[i]) return false;
  return true;
}

// Gives the position rather than a yes or no, because ONNX Runtime looks up type information by
// index.
std::optional<std::size_t> find(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text gives an empty view, which parse_float refuses.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::optional<float> parse_float(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece must be used up, so "1.5x" gives nothing; so does a number outside the range
  // of float.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::map<std::string, std::string>> read_custom_metadata(Ort::Session& session) {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::ModelMetadata meta = session.GetModelMetadata();
    std::map<std::string, std::string> out;
    for (const auto& key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
      auto value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
      // Both texts are copied into the map, since the allocated strings are freed with their
      // holders. A null value is stored as empty text.
      out.emplace(key.get(), value ? value.get() : "");
    }
    return out;
  } catch (const Ort::Exception& e) {
    return err(sortformer_error(SortformerErrorKind::OnnxRuntime, e.what()));
  }
}

Result<bool> check_model_interface(Ort::Session& session) {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> inputs, outputs;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
      outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());

    // The presence checks run before the shape checks, so the find() results dereferenced below
    // hold a value. The two prediction outputs come first, so a model without them gets this
    // explanation and not a complaint about some input.
    if (!find(outputs, "preds_diar") || !find(outputs, "preds_hires")) return err(config_error(kV2Refusal));
    if (!find(outputs, "chunk_pre_encode_embs"))
      return err(config_error("this ONNX has no chunk_pre_encode_embs output"));
    for (const Port& e : kInputs)
      if (!find(inputs, e.name)) return err(config_error(fmt::format("this ONNX has no {} input", e.name)));

    std::vector<Declared> in_declared;
    for (const Port& e : kInputs) {
      const Declared d = declared(session.GetInputTypeInfo(*find(inputs, e.name)));
      if (!fits(d, e))
        return err(model_error(fmt::format("input {} is {}, expected {}", e.name, describe(d.type, d.shape), describe(e.type, e.dims))));
      // Kept in the order of kInputs for the look at the chunk shape below.
      in_declared.push_back(d);
    }
    for (const Port& e : kOutputs) {
      const Declared d = declared(session.GetOutputTypeInfo(*find(outputs, e.name)));
      if (!fits(d, e))
        return err(model_error(fmt::format("output {} is {}, expected {}", e.name, describe(d.type, d.shape), describe(e.type, e.dims))));
    }

    // A chunk input of fixed length takes every chunk padded to the full window. (Requiring the
    // cache and FIFO to be fixed as well would only pick models that reject the growing cache.)
    const std::vector<std::int64_t>& chunk_shape = in_declared[0].shape;
    // An undeclared shape, which fits() lets pass, counts as open, and the size test keeps the
    // index in range. So [1, -1, 128] answers false, [1, 3040, 128] answers true and [1, 1000,
    // 128] is an error.
    const bool fixed = chunk_shape.size() >= 2 && chunk_shape[1] >= 0;
    if (fixed && static_cast<std::size_t>(chunk_shape[1]) != kWindowFramesStatic)
      return err(config_error(fmt::format("chunk input is declared with {} frames; the engine passes {} per chunk",
                                          chunk_shape[1], kWindowFramesStatic)));
    return fixed;
  } catch (const Ort::Exception& e) {
    return err(sortformer_error(SortformerErrorKind::OnnxRuntime, e.what()));
  }
}

Result<std::vector<float>> silence_embedding_from(const std::map<std::string, std::string>& metadata) {
  std::vector<float> zeros(kEmbeddingWidth, 0.0f);
  const auto it = metadata.find("learnable_sil_emb");
  if (it == metadata.end()) return zeros;
  std::vector<float> values;
  // A view into the map's text: the pieces below are cut from it without copying, and the map must
  // stay unchanged meanwhile.
  std::string_view rest = it->second;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    // A piece that does not parse is skipped, so "1, 2,,3" gives three values. std::from_chars
    // also reads "nan" and "inf" as numbers, hence the finite test.
    if (const auto v = parse_float(piece)) {
      // A NaN or infinity would poison every score of the cache compression.
      if (!std::isfinite(*v))
        return err(config_error(fmt::format("learnable_sil_emb holds a value that is not a finite number: {}", piece)));
      values.push_back(*v);
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, nothing would be removed and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A wrong count is neither padded nor cut: 511 good numbers and one unreadable piece give all
  // zeros.
  if (values.size() != kEmbeddingWidth) return zeros;
  return values;
}

// The result holds a bare pointer and owns nothing, so it must not be used once the tensor is
// gone.
Result<OutputRows> read_output(const Ort::Value& value, const char* name, std::size_t rows, std::size_t columns) {
  auto view = onnx::ort_extract_f32_tensor(value);
  if (!view) return err(model_error(fmt::format("Failed to extract {}: {}", name, view.error())));
  if (view->shape.size() != 3)
    return err(
        model_error(fmt::format("Expected 3D tensor for {}, got shape: {}", name, onnx::shape_text(view->shape))));
  const auto& s = view->shape;
  // More rows than asked for are accepted and reported as they are: with 380 rows of 8 wanted, [1,
  // 400, 8] passes with 400 rows and [1, 379, 8] fails. The test also rules out a negative size
  // before the cast below.
  if (s[0] != 1 || s[2] != static_cast<std::int64_t>(columns) || s[1] < static_cast<std::int64_t>(rows))
    return err(model_error(
        fmt::format("{} has shape {}; expected [1, at least {}, {}]", name, onnx::shape_text(s), rows, columns)));
  const std::size_t count = static_cast<std::size_t>(s[1]) * columns;
  // Together with the shape test this ensures that rows × columns values can be read from the
  // pointer.
  if (view->values.size() != count)
    return err(model_error(fmt::format("Failed to reshape {}: {} values do not fill shape {}", name, view->values.size(),
                                       onnx::shape_text(s))));
  return OutputRows{view->values.data(), static_cast<std::size_t>(s[1])};
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
