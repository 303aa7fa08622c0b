// Opening a model leaves nothing of ONNX Runtime's usage reports on the machine: no device id or
// event store under the home folder, no file in the temporary folder. The child makes the process's
// ONNX environment afresh (no test of this executable makes it in the parent) with its home, cache
// and temporary folders inside the test's own.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "onnx/env.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using talvora_test::TempDir;

TEST(OnnxUsageReports, OpeningAModelWritesNothingOutsideWhatItWasAskedTo) {
  TempDir tmp;
  for (const char* dir : {"home", "cache", "tmp"}) fs::create_directories(tmp / dir);
  const auto model = talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx";
  const auto child = talvora_test::run_forked([&] {
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    ::setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
    Ort::SessionOptions options;
    Ort::Session session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
  });
  ASSERT_EQ(child.exit_code(), 0) << child.err;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_TRUE(e.is_directory()) << "written: " << fs::relative(e.path(), tmp.path()).string();
  }
}

}  // namespace
