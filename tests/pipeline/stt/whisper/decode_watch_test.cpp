// Following and stopping a whisper decode with the real base.en model: the share done rises inside
// one buffer, a stop asked for while the encoder runs ends the decode there, and a decoding state
// kept from one decode serves the next; decodes asked for from different threads run on the one
// thread kept for them, and one asked for while that thread is busy runs on its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pipeline/decode.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::whisper;

class WhisperWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = load_whisper_context("whisper-small", talvora_test::deps_dir() / "models" / "ggml-base.en.bin");
    ASSERT_TRUE(backend) << backend.error();
    context = backend->context;
    auto audio = decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.wav");
    ASSERT_TRUE(audio) << audio.error();
    // Twice the sample: several segments within one buffer.
    samples = audio->samples;
    samples.insert(samples.end(), audio->samples.begin(), audio->samples.end());
    hints.picked = "en";
  }

  std::shared_ptr<whisper_context> context;
  std::vector<float> samples;
  LanguageHints hints;
};

TEST_F(WhisperWatch, TheShareDoneRisesWithinOneBuffer) {
  std::vector<double> shown;
  const DecodeWatch watch{[&](double f) { shown.push_back(f); }, {}};
  WhisperDecodePolicy policy;
  auto out = whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, watch);
  ASSERT_TRUE(out) << out.error();
  ASSERT_GE(out->chunks.size(), 2u);
  // The encoder's start, at least one written segment before the last, and the end.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_DOUBLE_EQ(shown.front(), kEncoderShare);
  EXPECT_DOUBLE_EQ(shown.back(), 1.0);
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << i;
}

// A long buffer (as a recording is without the voice detector) moves through many 30-s views; the
// figure keeps rising through all of them, not only through the first.
TEST_F(WhisperWatch, TheShareDoneRisesPastTheFirstView) {
  std::vector<float> long_buffer;
  for (int i = 0; i < 4; ++i) long_buffer.insert(long_buffer.end(), samples.begin(), samples.end());
  std::vector<double> shown;
  const DecodeWatch watch{[&](double f) { shown.push_back(f); }, {}};
  WhisperDecodePolicy policy;
  auto out = whisper_decode(context, long_buffer, hints, std::nullopt, 2, false, policy, watch);
  ASSERT_TRUE(out) << out.error();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_DOUBLE_EQ(shown.back(), 1.0);
  // Before the end the figure has shown more than half of the buffer written: the first view
  // holds less than a third of it.
  const double before_end = shown[shown.size() - 2];
  EXPECT_GT(before_end, kEncoderShare + (1.0 - kEncoderShare) * 0.5) << "last figure before the end: " << before_end;
}

TEST_F(WhisperWatch, AStopWhileTheEncoderRunsEndsTheDecodeThere) {
  std::atomic<int> reports = 0, questions = 0;
  // The stop is asked for as soon as the encoder has started.
  const DecodeWatch watch{[&](double) { ++reports; },
                          [&] {
                            ++questions;
                            return reports.load() > 0;
                          }};
  WhisperDecodePolicy policy;
  auto out = whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, watch);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), std::string(kDecodeStopped));
  // Nothing was written: the decode never got past the encoder.
  EXPECT_EQ(reports.load(), 1);
  EXPECT_GT(questions.load(), 1);

  // A stop asked for before the start costs no encoder pass at all.
  reports = 0;
  const DecodeWatch stopped{[&](double) { ++reports; }, [] { return true; }};
  auto early = whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, stopped);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), std::string(kDecodeStopped));
  EXPECT_EQ(reports.load(), 0);
}

TEST_F(WhisperWatch, AKeptStateDecodesTheSameAgainAndAStoppedOneIsNotKept) {
  WhisperStatePool pool(context);
  auto texts = [](const WhisperDecodeResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.chunks) out.push_back(c.text);
    return out;
  };
  WhisperDecodePolicy policy;
  auto first = whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, {}, &pool);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(pool.kept(), 1u);
  auto second = whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, {}, &pool);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(texts(*second), texts(*first));
  EXPECT_EQ(pool.kept(), 1u);

  const DecodeWatch stop{{}, [] { return true; }};
  EXPECT_FALSE(whisper_decode(context, samples, hints, std::nullopt, 2, false, policy, stop, &pool));
  EXPECT_EQ(pool.kept(), 0u);
}

// whisper.cpp's OpenMP team belongs to the thread that calls it, and idle teams left on other
// threads make every team's barriers sleep: callers on different threads share one compute thread.
TEST_F(WhisperWatch, DecodesFromDifferentThreadsRunOnTheOneDecodeThread) {
  const std::vector<float> opening(samples.begin(), samples.begin() + 16000 * 3);
  WhisperDecodePolicy policy;
  auto decode_from_new_thread = [&](const DecodeWatch& watch) {
    std::thread::id caller;
    bool ok = false;
    std::thread([&] {
      caller = std::this_thread::get_id();
      WhisperDecodePolicy own = policy;
      auto out = whisper_decode(context, opening, hints, std::nullopt, 2, false, own, watch);
      ok = out.has_value();
    }).join();
    EXPECT_TRUE(ok);
    return caller;
  };
  std::vector<std::thread::id> ran_on;
  const DecodeWatch where{[&](double) { ran_on.push_back(std::this_thread::get_id()); }, {}};
  const std::thread::id first_caller = decode_from_new_thread(where);
  const std::thread::id second_caller = decode_from_new_thread(where);
  ASSERT_GE(ran_on.size(), 2u);
  for (const auto id : ran_on) {
    EXPECT_EQ(id, ran_on.front());
    EXPECT_NE(id, first_caller);
    EXPECT_NE(id, second_caller);
  }

  // A decode that arrives while the decode thread is busy does not queue behind it: the busy decode
  // waits (in its watch) until the other one has been heard from its own caller's thread.
  std::promise<std::thread::id> heard;
  auto heard_from = heard.get_future();
  std::atomic<bool> told{false}, first_started{false};
  std::thread::id busy_on, second_on;
  const DecodeWatch busy{[&](double) {
                           busy_on = std::this_thread::get_id();
                           first_started = true;
                           // A guard against a hang when the second decode queues; not a timing check.
                           (void)heard_from.wait_for(std::chrono::seconds(120));
                         },
                         {}};
  std::thread first([&] {
    WhisperDecodePolicy own = policy;
    EXPECT_TRUE(whisper_decode(context, opening, hints, std::nullopt, 2, false, own, busy));
  });
  while (!first_started) std::this_thread::yield();
  std::thread::id second_caller_id;
  std::thread second([&] {
    second_caller_id = std::this_thread::get_id();
    WhisperDecodePolicy own = policy;
    const DecodeWatch tell{[&](double) {
                             second_on = std::this_thread::get_id();
                             if (!told.exchange(true)) heard.set_value(second_on);
                           },
                           {}};
    EXPECT_TRUE(whisper_decode(context, opening, hints, std::nullopt, 2, false, own, tell));
  });
  second.join();
  first.join();
  EXPECT_EQ(busy_on, ran_on.front());
  EXPECT_EQ(second_on, second_caller_id);
}

}  // namespace
