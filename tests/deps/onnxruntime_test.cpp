// ONNX Runtime running the real Silero VAD v5 model over real speech.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <vector>

#include "deps/deps_support.hpp"
#include "onnx/env.hpp"
#include "support/test_support.hpp"

namespace {

constexpr int64_t kFrame = 512;  // 32 ms at 16 kHz
// 256 floats, the product of state_shape below; the two must change together.
constexpr int64_t kStateSize = 2 * 1 * 128;

// Speech probability of every whole 512-sample frame, carrying the recurrent state between frames.
std::vector<float> speech_probabilities(Ort::Session& session, const std::vector<float>& samples) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> frame(kFrame);
  std::vector<float> state(kStateSize, 0.0f);
  int64_t sr = 16000;
  const std::array<int64_t, 2> frame_shape = {1, kFrame};
  const std::array<int64_t, 3> state_shape = {2, 1, 128};
  const char* input_names[] = {"input", "state", "sr"};
  const char* output_names[] = {"output", "stateN"};

  std::vector<float> probs;
  // A trailing partial frame is left out: 16000 samples give 31 frames and the last 128 samples
  // are not scored.
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), kFrame, frame.begin());
    // The tensors wrap these buffers without copying, so frame, state and sr must stay alive and
    // unchanged until Run returns. The null shape with length 0 makes sr a scalar.
    std::array<Ort::Value, 3> inputs = {
        Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), frame_shape.size()),
        Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), state_shape.data(), state_shape.size()),
        Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0),
    };
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), output_names, 2);
    probs.push_back(outputs[0].GetTensorData<float>()[0]);
    const float* next = outputs[1].GetTensorData<float>();
    // Copied before outputs is destroyed at the end of the iteration, so that the next frame
    // starts from this frame's state.
    std::copy_n(next, kStateSize, state.begin());
  }
  return probs;
}

// Each test gets a session of its own. options() is static because it is called while the fixture
// is still being constructed.
class SileroVad : public ::testing::Test {
 protected:
  SileroVad()
      : session_(talvora_offline_lib::onnx::ort_env(), (talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx").c_str(), options()) {}

  static Ort::SessionOptions options() {
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    opts.SetInterOpNumThreads(1);
    return opts;
  }

  Ort::Session session_;
};

TEST_F(SileroVad, FindsSpeechInRealRecording) {
  const auto samples = deps_test::decode_16k_mono(talvora_test::deps_dir() / "samples" / "jfk.mp3");
  // Also guards the slice below, which needs at least 64000 samples.
  ASSERT_GT(samples.size(), 16000u * 10);  // the recording is 11 s long

  // The first four seconds hold "And so my fellow Americans", with short pauses.
  const std::vector<float> head(samples.begin(), samples.begin() + 4 * 16000);
  const auto probs = speech_probabilities(session_, head);
  // 4 * 16000 / 512 is exactly 125, with no remainder.
  ASSERT_EQ(probs.size(), 125u);
  size_t speech = 0;
  for (float p : probs) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    if (p > 0.5f) ++speech;
  }
  // 125 / 3 rounds down to 41, so at least 42 frames must score above 0.5. The margin leaves room
  // for the pauses.
  EXPECT_GT(speech, probs.size() / 3) << "speech frames: " << speech;
}

TEST_F(SileroVad, SilenceIsNotSpeech) {
  // One second of zeros, passed in with a fresh zero state since the state lives inside the
  // helper.
  const auto probs = speech_probabilities(session_, std::vector<float>(16000, 0.0f));
  ASSERT_EQ(probs.size(), 31u);
  for (float p : probs) EXPECT_LT(p, 0.5f);
}

}  // namespace
