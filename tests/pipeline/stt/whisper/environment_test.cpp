// Starting whisper on the CPU leaves the process environment as it was: a library that adds a
// variable while another thread reads the environment to start a child makes that thread read
// freed memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/decode.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using namespace talvora_offline_lib::pipeline;
using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::whisper;

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

TEST(WhisperEnvironment, LoadingAndDecodingChangeNoVariable) {
  const auto before = environment();
  auto backend = load_whisper_context("whisper-small", talvora_test::deps_dir() / "models" / "ggml-base.en.bin");
  ASSERT_TRUE(backend) << backend.error();
  const std::vector<float> silence(16000, 0.0f);
  LanguageHints hints;
  hints.picked = "en";
  WhisperDecodePolicy policy;
  ASSERT_TRUE(whisper_decode(backend->context, silence, hints, std::nullopt, 2, false, policy, DecodeWatch{}));
  EXPECT_EQ(environment(), before);
}

}  // namespace
