/*
 * Builds small ONNX models by running an embedded Python script, and scripts the audio that steers
 * the segmentation one. Both model builders go through generate(), which passes the script its
 * kind, output path and, for segmentation, the logit count. A test would fill a class list with
 * set_frames, then turn it into samples with script_frames.
 */
#include "pipeline/diarization/fake_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/process.hpp"

namespace talvora_test {

namespace {

// Under "-c", sys.argv[0] is "-c" itself, so the kind is argv[1]. The count n must be a multiple
// of 7 and at most 160000, or the last Reshape gets a size that does not match: 4123 gives 589
// rows of 7. Opset 13 still takes the ReduceMean axes as an attribute, and the fixed seed keeps
// the embedding matrix the same between runs.
constexpr const char* kScript = R"(
import sys, numpy as np, onnx
from onnx import helper, numpy_helper, TensorProto as T
kind, path = sys.argv[1], sys.argv[2]
if kind == "segmentation":
    n = int(sys.argv[3])
    nodes = [
        helper.make_node("Constant", [], ["flat_shape"], value=numpy_helper.from_array(np.array([160000], np.int64))),
        helper.make_node("Reshape", ["input_values", "flat_shape"], ["flat"]),
        helper.make_node("Constant", [], ["starts"], value=numpy_helper.from_array(np.array([0], np.int64))),
        helper.make_node("Constant", [], ["ends"], value=numpy_helper.from_array(np.array([n], np.int64))),
        helper.make_node("Slice", ["flat", "starts", "ends"], ["head"]),
        helper.make_node("Constant", [], ["out_shape"], value=numpy_helper.from_array(np.array([1, n // 7, 7], np.int64))),
        helper.make_node("Reshape", ["head", "out_shape"], ["logits"]),
    ]
    g = helper.make_graph(nodes, "seg", [helper.make_tensor_value_info("input_values", T.FLOAT, [1, 1, 160000])],
                          [helper.make_tensor_value_info("logits", T.FLOAT, [1, n // 7, 7])])
else:
    w = np.random.default_rng(7).standard_normal((80, 256)).astype(np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("Constant", [], ["w"], value=numpy_helper.from_array(w)),
        helper.make_node("MatMul", ["mean", "w"], ["embs"]),
    ]
    g = helper.make_graph(nodes, "emb", [helper.make_tensor_value_info("feats", T.FLOAT, [1, "F", 80])],
                          [helper.make_tensor_value_info("embs", T.FLOAT, [1, 256])])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)";

// ASSERT_TRUE needs a void function and returns from this one only: the test is marked failed, but
// the caller still goes on to return its path.
void generate(std::vector<std::string> args) {
  std::vector<std::string> all{"-c", kScript};
  all.insert(all.end(), args.begin(), args.end());
  auto out = talvora_offline_lib::util::run({.program = "/usr/bin/python3", .args = all},
                                            {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
}

}  // namespace

std::filesystem::path fake_segmentation_model(const std::filesystem::path& dir, std::size_t logits_per_window) {
  // The count is in the name, so models of different sizes can share a directory.
  const auto path = dir / ("segmentation-" + std::to_string(logits_per_window) + ".onnx");
  generate({"segmentation", path.string(), std::to_string(logits_per_window)});
  return path;
}

std::filesystem::path fake_embedding_model(const std::filesystem::path& dir) {
  const auto path = dir / "embedding.onnx";
  generate({"embedding", path.string()});
  return path;
}

void script_frames(std::vector<float>& samples, const std::vector<std::uint8_t>& classes) {
  constexpr std::size_t kFrames = 589, kClasses = 7;
  // Grows short audio with silence; samples past the first 4123 keep their values.
  if (samples.size() < kFrames * kClasses) samples.resize(kFrames * kClasses, 0.0f);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::uint8_t cls = f < classes.size() ? classes[f] : 0;
    // Frame 2 with class 3 sets sample 2 * 7 + 3 = 17 to 1. A class of 7 or more leaves the whole
    // row at 0.
    for (std::size_t c = 0; c < kClasses; ++c) samples[f * kClasses + c] = c == cls ? 1.0f : 0.0f;
  }
}

void set_frames(std::vector<std::uint8_t>& classes, std::size_t from, std::size_t to, std::uint8_t cls) {
  // Only grows the list, filling any gap with class 0: [10, 20) on an empty list leaves frames 0
  // to 9 at 0. `from` must not exceed `to`.
  if (classes.size() < to) classes.resize(to, 0);
  std::fill(classes.begin() + static_cast<std::ptrdiff_t>(from), classes.begin() + static_cast<std::ptrdiff_t>(to), cls);
}

}  // namespace talvora_test
