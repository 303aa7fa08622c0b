/*
 * Checks speech detection from the bare arithmetic up to the pipeline step that uses it. Samples
 * at 16 kHz are cut into windows of 512, each window gets one speech probability from the model,
 * and runs of probabilities become spans in seconds. A detector carries recurrent state from
 * window to window, so a scan has to begin from zeros, while a slot keeps a loaded detector for
 * later calls. The tests on real audio need the Silero model and the sample recording in the
 * dependencies folder; ffmpeg, sox, espeak-ng and a Python with the onnx package make the other
 * inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/event_sink.hpp"
#include "jobs/queue.hpp"
#include "pipeline/path_steps.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/vad.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace tl = talvora_offline_lib;
namespace pl = talvora_offline_lib::pipeline;
using talvora_test::TempDir;

namespace {

// The division drops trailing bytes that do not fill a float: 10 bytes give 2 values. Copying with
// memcpy avoids reading a char buffer through a float pointer, which the language does not allow.
std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot return from a function
// that yields a value. A tool that does not start gives an empty string, so the caller carries on
// and must check the size of what it got.
std::string run_tool(tl::util::ProcessCommand cmd) {
  auto out = tl::util::run(cmd, {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << cmd.program << ": " << out->stderr_data;
  return out->stdout_data;
}

// 16 kHz mono float samples of a media file, as the pipeline decodes them.
std::vector<float> decode_16k(const std::filesystem::path& media) {
  // The absolute path behind "file:" keeps ffmpeg from taking an odd file name for an option or
  // another protocol. The f32le output has no header, so its bytes can go straight to floats_of.
  return floats_of(run_tool({.program = "ffmpeg",
                             .args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                      "file,pipe", "-i", "file:" + std::filesystem::absolute(media).string(), "-f",
                                      "f32le", "-ac", "1", "-ar", "16000", "pipe:1"}}));
}

std::filesystem::path real_model() { return talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx"; }

// Tests that feed audio open a detector of their own, since its state changes with each step and
// would otherwise link one test to another.
pl::SileroVad open_real() {
  auto vad = pl::open_silero_vad(real_model(), 1);
  EXPECT_TRUE(vad) << vad.error();
  return std::move(vad).value();
}

double speech_seconds(const std::vector<pl::VadSpan>& spans) {
  double total = 0;
  for (const auto& s : spans) total += s.end - s.start;
  return total;
}

TEST(VadSpans, TwoStateScanOverProbabilities) {
  struct Case {
    const char* name;
    std::vector<float> probs;
    std::vector<pl::VadSpan> spans;
  };
  // Builds a probability list from (count, value) runs, so {{10, 0.6f}, {7, 0.1f}} is ten speech
  // windows followed by seven quiet ones.
  auto windows = [](std::initializer_list<std::pair<std::size_t, float>> runs) {
    std::vector<float> p;
    for (auto [n, v] : runs) p.insert(p.end(), n, v);
    return p;
  };
  const double w = pl::kVadWindowSeconds;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two limits meet in these cases: a span needs 8 windows to be kept, and 7 quiet windows in a
  // row close it, with its end put at the first quiet one. In the case with six quiet windows the
  // count starts over when speech returns, giving one span of 8 + 6 + 8 = 22 windows. A span still
  // open at the end takes in the quiet tail, which is how 7 speech windows plus 1 quiet one reach
  // the minimum of 8.
  const Case cases[] = {
      {"empty", {}, {}},
      {"closes at the first of seven quiet windows", windows({{10, 0.6f}, {7, 0.1f}}), {{0.0, 10 * w}}},
      {"seven windows are too short", windows({{7, 0.9f}, {7, 0.1f}}), {}},
      {"six quiet windows do not close", windows({{8, 0.9f}, {6, 0.1f}, {8, 0.9f}, {7, 0.0f}}), {{0.0, 22 * w}}},
      {"speech up to the end", windows({{100, 0.0f}, {8, 0.9f}}), {{100 * w, 108 * w}}},
      {"open span ends at the window count", windows({{100, 0.0f}, {7, 0.9f}, {1, 0.0f}}), {{100 * w, 108 * w}}},
      {"exactly the threshold is speech", windows({{8, 0.5f}}), {{0.0, 8 * w}}},
      {"just below is not", windows({{8, 0.4999f}}), {}},
      {"NaN is quiet", windows({{8, 0.9f}, {7, nan}, {3, 0.0f}}), {{0.0, 8 * w}}},
      {"two spans", windows({{9, 0.9f}, {7, 0.0f}, {9, 0.9f}}), {{0.0, 9 * w}, {16 * w, 25 * w}}},
  };
  for (const Case& c : cases) {
    const auto spans = pl::spans_from_probabilities(c.probs);
    ASSERT_EQ(spans.size(), c.spans.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_NEAR(spans[i].start, c.spans[i].start, 1e-9) << c.name;
      EXPECT_NEAR(spans[i].end, c.spans[i].end, 1e-9) << c.name;
    }
  }
}

TEST(VadSpans, PadSecondsFromTheEnvironment) {
  const std::pair<const char*, double> cases[] = {
      {nullptr, 0.3}, {"150", 0.15}, {"0", 0.0}, {"-5", 0.3}, {"abc", 0.3}, {" 150", 0.3}, {"NaN", 0.3}, {"inf", 0.3},
  };
  talvora_test::EnvGuard env;
  // Milliseconds become seconds, and zero is a valid pad. Negative, non-finite or unparsable text
  // falls back to 0.3, as does a number with a space before it. The null entry unsets the variable
  // instead of setting it to an empty string.
  for (const auto& [value, seconds] : cases) {
    env.assign("TALVORA_VAD_SPEECH_PAD_MS", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_DOUBLE_EQ(pl::vad_pad_seconds(), seconds) << (value ? value : "(unset)");
  }
}

TEST(SileroVad, FindsTheSpeechOfARealRecording) {
  auto vad = open_real();
  const auto samples = decode_16k(talvora_test::deps_dir() / "samples" / "jfk.mp3");
  ASSERT_GT(samples.size(), 16000u * 10);
  auto scan = pl::vad_speech_spans(vad, samples, [] { return true; });
  ASSERT_TRUE(scan) << scan.error();
  // Rounding up: a last window that is only partly filled still gets a probability.
  EXPECT_EQ(scan->probabilities.size(), (samples.size() + 511) / 512);
  ASSERT_FALSE(scan->spans.empty());
  // "And so my fellow Americans | ask not | what your country can do for you | ask what you can do
  // for your country": four phrases with clear pauses, from about 0.35 s to 10.6 s.
  EXPECT_GE(scan->spans.size(), 3u);
  EXPECT_LE(scan->spans.size(), 5u);
  EXPECT_NEAR(scan->spans.front().start, 0.35, 0.25);
  EXPECT_NEAR(scan->spans.back().end, 10.6, 0.4);
  for (const auto& span : scan->spans) {
    EXPECT_FALSE(span.start < 2.8 && span.end > 2.8) << "the pause after \"Americans\" is no speech";
  }
  EXPECT_GT(speech_seconds(scan->spans), 6.0);
}

TEST(SileroVad, FindsASynthesisedSentenceBetweenSilencesAndNothingInSilence) {
  TempDir tmp;
  const auto wav = tmp / "sentence.wav";
  run_tool({.program = "espeak-ng", .args = {"-w", wav.string(), "The quick brown fox jumps over the lazy dog."}});
  // sox adds two seconds of silence at both ends, so the speech must start shortly after 2 s and
  // stop about 2 s before the end. The bounds below leave room for the detector's reaction and for
  // quiet edges in the synthesised voice.
  const auto samples = floats_of(run_tool({.program = "sox",
                                           .args = {wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point",
                                                    "-b", "32", "-t", "raw", "-", "pad", "2", "2"}}));
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  ASSERT_GT(duration, 5.0);

  auto vad = open_real();
  auto scan = pl::vad_speech_spans(vad, samples, nullptr);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_FALSE(scan->spans.empty());
  EXPECT_GT(scan->spans.front().start, 1.7);
  EXPECT_LT(scan->spans.front().start, 2.5);
  EXPECT_LT(scan->spans.back().end, duration - 1.5);
  EXPECT_GT(speech_seconds(scan->spans), 1.0);

  // 80000 samples are 156.25 windows, hence 157 probabilities. The detector that has just heard
  // speech is used again on purpose: state left over from that scan must not turn silence into
  // speech.
  const std::vector<float> silence(16000 * 5, 0.0f);
  auto quiet = pl::vad_speech_spans(vad, silence, nullptr);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->spans.empty());
  EXPECT_EQ(quiet->probabilities.size(), 157u);
}

TEST(SileroVad, StepsAndScansAtTheEdges) {
  auto vad = open_real();
  // A single step takes exactly one full window and refuses 480 samples, whereas the scan accepts
  // a recording of one sample and counts it as a window.
  const std::vector<float> short_window(480, 0.1f);
  auto bad = pl::vad_step(vad, short_window);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "VAD step expects 512 samples, got 480");

  auto one = pl::vad_speech_spans(vad, std::vector<float>{0.2f}, nullptr);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->probabilities.size(), 1u);
  auto none = pl::vad_speech_spans(vad, {}, nullptr);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->probabilities.empty());

  const std::vector<float> samples(512 * 10, 0.0f);
  int asked = 0;
  // The callback says yes three times and no at the fourth call. Windows 0, 1 and 2 are through by
  // then, so the message, which counts from zero, names window 3. A stopped scan is an error and
  // hands back no partial spans.
  auto stopped = pl::vad_speech_spans(vad, samples, [&] { return ++asked <= 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "VAD stopped at window 3 of 10");

  // The state moves with every step and starts from zero for every scan.
  const std::vector<float> noise(512, 0.3f);
  ASSERT_TRUE(pl::vad_step(vad, noise));
  EXPECT_NE(vad.state()[0], 0.0f);
  vad.reset_state();
  EXPECT_EQ(vad.state()[0], 0.0f);
}

// A stand-in graph with the VAD's names whose outputs have the wrong size or type.
std::filesystem::path broken_model(const TempDir& tmp, const std::string& variant) {
  // The input and output names match what the session binds, so the graph opens normally and the
  // fault shows only when a step reads the outputs. The constant 0.5 in stateN matters: a step
  // that stored the new state before checking both outputs would leave non-zero values behind.
  // Opset 13 still takes the axes of ReduceMean as an attribute, which later opsets do not.
  const auto path = tmp / (variant + ".onnx");
  static const char* kScript = R"(
import sys, onnx
from onnx import helper, TensorProto as T
path, variant = sys.argv[1], sys.argv[2]
out_type = T.INT64 if variant == "int-output" else T.FLOAT
state_len = 10 if variant == "short-state" else 256
nodes = [
  helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=1),
  helper.make_node("Cast", ["mean"], ["output"], to=out_type),
  helper.make_node("Constant", [], ["stateN"], value=helper.make_tensor("c", T.FLOAT, [state_len], [0.5] * state_len)),
]
g = helper.make_graph(nodes, "vad", [
    helper.make_tensor_value_info("input", T.FLOAT, [1, 512]),
    helper.make_tensor_value_info("state", T.FLOAT, [2, 1, 128]),
    helper.make_tensor_value_info("sr", T.INT64, [])],
  [helper.make_tensor_value_info("output", out_type, [1, 1]),
   helper.make_tensor_value_info("stateN", T.FLOAT, [state_len])])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)";
  run_tool({.program = "/usr/bin/python3", .args = {"-c", kScript, path.string(), variant}});
  return path;
}

TEST(SileroVad, OutputsOfTheWrongShapeAreErrorsAndLeaveTheState) {
  TempDir tmp;
  const std::vector<float> window(512, 0.25f);
  const std::pair<const char*, const char*> cases[] = {
      {"short-state", "unexpected stateN length: got 10, expected 256"},
      {"int-output", "extract output: element type 7 is not float"},
  };
  // Opening succeeds for both variants, and 7 in the second message is ONNX's element type number
  // for INT64.
  for (const auto& [variant, error] : cases) {
    auto vad = pl::open_silero_vad(broken_model(tmp, variant), 1);
    ASSERT_TRUE(vad) << vad.error();
    auto p = pl::vad_step(*vad, window);
    ASSERT_FALSE(p) << variant;
    EXPECT_EQ(p.error(), error);
    for (float s : vad->state()) ASSERT_EQ(s, 0.0f);
  }
  auto missing = pl::open_silero_vad(tmp / "nothing.onnx", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("commit silero-vad model: ")) << missing.error();
}

TEST(SileroVad, LoadSessionFillsTheSlotOnce) {
  TempDir tmp;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  const auto data = tmp / "data";
  pl::VadSlot slot;

  auto missing = pl::load_vad_session(data, slot, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "silero-vad model not downloaded");
  // Creating a directory under the model's own name also creates its parent folder. The later
  // remove takes away just the inner one, so the folder is there for the link.
  std::filesystem::create_directories(data / "models" / "silero-vad-v5.onnx");
  auto directory = pl::load_vad_session(data, slot, {});
  ASSERT_FALSE(directory) << "a directory is no model";
  EXPECT_EQ(directory.error(), "silero-vad model not downloaded");
  std::filesystem::remove(data / "models" / "silero-vad-v5.onnx");

  // The dependencies folder spells the file name with underscores, the application looks for
  // hyphens; the link joins the two. The earlier failures must not have been remembered by the
  // slot.
  std::filesystem::create_symlink(real_model(), data / "models" / "silero-vad-v5.onnx");
  auto loaded = pl::load_vad_session(data, slot, {});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(slot.read()->has_value());

  // Loaded once: the file is not looked at again.
  std::filesystem::remove(data / "models" / "silero-vad-v5.onnx");
  EXPECT_TRUE(pl::load_vad_session(data, slot, {}));
}

}  // namespace

namespace {

// Without the voice detector's model a job is recognised whole, with a notice that says where the
// model goes; with it, the scan runs.
TEST(SileroVad, AMissingModelMeansTheWholeRecordingWithANotice) {
  TempDir tmp;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  pl::RunContext ctx;
  ctx.events = events;
  ctx.vad = std::make_shared<pl::VadSlot>();
  ctx.data_dir = tmp / "data";
  tl::jobs::QueuedJob job;
  job.job_id = "job-1";
  job.use_vad = true;
  const std::vector<float> second(16000, 0.0f);

  auto whole = pl::find_voice_activity(ctx, second, 1.0, job);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->padded.size(), 1u);
  EXPECT_EQ(whole->padded[0].start, 0.0);
  EXPECT_EQ(whole->padded[0].end, 1.0);
  // No speech spans beside one padded span over the full second: the job still has audio to
  // recognise, but nothing claims that a voice was found.
  EXPECT_TRUE(whole->speech.empty());
  const auto seen = events->take();
  ASSERT_EQ(seen.size(), 1u);
  const auto notice = nlohmann::json::parse(seen[0].payload_json);
  EXPECT_EQ(notice["level"], "notice");
  EXPECT_EQ(notice["job_id"], "job-1");
  EXPECT_EQ(notice["message"], "Voice detection is not installed, so the whole recording is transcribed, silences "
                               "included. To skip silences, place silero-vad-v5.onnx in the models folder (" +
                                   (ctx.data_dir / "models").string() + ").");

  std::filesystem::create_symlink(real_model(), ctx.data_dir / "models" / "silero-vad-v5.onnx");
  auto scanned = pl::find_voice_activity(ctx, second, 1.0, job);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->speech.empty());  // a second of silence
  // Silence gives no speech with or without the model, so the filled slot is what shows that the
  // detector really ran this time.
  EXPECT_TRUE(ctx.vad->read()->has_value());
}

}  // namespace
