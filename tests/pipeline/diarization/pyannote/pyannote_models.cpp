/*
 * Runs a Python script that writes the pyannote model files into a temporary folder, once per
 * variant, and opens such files as ONNX Runtime sessions. Tests first ask for the paths, check
 * that they are not empty, then open a session on one.
 */
#include "pipeline/diarization/pyannote/pyannote_models.hpp"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "onnx/env.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace talvora_test {

namespace util = talvora_offline_lib::util;

const PyannoteModels& pyannote_models(const std::string& variant) {
  // Holding the TempDir beside its paths keeps the files on disk for later callers. References
  // into a map survive further inserts.
  static std::map<std::string, std::pair<std::unique_ptr<TempDir>, PyannoteModels>> made;
  auto it = made.find(variant);
  if (it != made.end()) return it->second.second;
  auto dir = std::make_unique<TempDir>();
  const auto script = std::filesystem::path(TALVORA_SOURCE_DIR) / "tools" / "gen_pyannote.py";
  auto out = util::run({.program = "/usr/bin/python3", .args = {script.string(), dir->path().string(), "--variant", variant}},
                       {.capture_stderr = true});
  PyannoteModels models;
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "gen_pyannote.py failed: " << (out ? out->stderr_data : out.error());
  } else {
    models = {dir->path() / "pyannote-segmentation-3.0.onnx", dir->path() / "wespeaker-resnet34.onnx"};
  }
  // A failed run is stored too, with empty paths, so the script is not tried again for that
  // variant.
  return made.emplace(variant, std::make_pair(std::move(dir), models)).first->second.second;
}

Ort::Session open_pyannote_session(const std::filesystem::path& model) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  // hardware_concurrency may return 0, hence the floor of 1.
  options.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 3)));
  return Ort::Session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
}

}  // namespace talvora_test
