// The Silero VAD session as ONNX Runtime builds it: the graph optimisation level it was asked for,
// read back from the runtime's own description of the session (in a child process, since the
// logger and the runtime environment are made once per process). The child must be forked before
// anything in this process has opened an ONNX session: CTest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/vad.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace {

namespace log = talvora_offline_lib::log;
using talvora_offline_lib::pipeline::open_silero_vad;

TEST(SileroVadSession, UsesGraphOptimisationLevelThree) {
  talvora_test::TempDir tmp;
  const auto model = talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx";
  const auto child = talvora_test::run_forked([&] {
    log::init_logging({.dir = tmp.path(), .directives = "off,talvora_offline_lib::onnx=trace",
                       .stdout_fd = -1, .capture_panics = false});
    auto vad = open_silero_vad(model, 1);
    if (!vad) _exit(3);
    log::flush();
  });
  ASSERT_EQ(child.exit_code(), 0) << child.err;
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) text += talvora_test::read_file(e.path());
  // Level 3: basic, extended and layout rewrites, not the "all" level (99).
  EXPECT_NE(text.find("graph_optimization_level:3"), std::string::npos) << text.substr(0, 4000);
}

}  // namespace
