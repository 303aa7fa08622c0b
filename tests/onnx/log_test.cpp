// ONNX Runtime's own log lines, as they arrive through the process's ONNX environment: under which
// target, and what the default filter keeps of them. Each case runs in a child process, since the
// logger and the environment are made once per process.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <optional>
#include <sstream>
#include <string>

#include "onnx/env.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace {

namespace log = talvora_offline_lib::log;
using talvora_test::TempDir;

// The log text of a child that opens the real VAD model under the given filter (none: defaults).
std::string log_of_a_session(const std::optional<std::string>& directives) {
  TempDir tmp;
  const auto model = talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx";
  const auto child = talvora_test::run_forked([&] {
    log::init_logging({.dir = tmp.path(), .directives = directives, .stdout_fd = -1, .capture_panics = false});
    Ort::SessionOptions options;
    Ort::Session session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
    log::flush();
  });
  EXPECT_EQ(child.exit_code(), 0) << child.err;
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) text += talvora_test::read_file(e.path());
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OnnxRuntimeLog, LinesArriveUnderTheOnnxTargetAndTheDefaultFilterKeepsOnlyWarnings) {
  const std::string target = std::string(talvora_offline_lib::onnx::kOnnxLogTarget) + ": ";

  // Everything ONNX Runtime says while it opens a session, and nothing else.
  const auto all = lines_of(log_of_a_session("off,talvora_offline_lib::onnx=trace"));
  ASSERT_FALSE(all.empty()) << "ONNX Runtime said nothing under " << talvora_offline_lib::onnx::kOnnxLogTarget;
  for (const auto& line : all) EXPECT_NE(line.find(target), std::string::npos) << line;

  // The default filter: none of that chatter, although our own modules log at debug.
  for (const auto& line : lines_of(log_of_a_session(std::nullopt))) {
    if (line.find(target) == std::string::npos) continue;
    EXPECT_TRUE(line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) << line;
  }
}

}  // namespace
