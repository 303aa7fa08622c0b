// The speech commands through the real table over a headless back end: the transcription self-test
// with the real base.en model on real speech, and the two prewarm commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "support/env_guard.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvora_test::answer_text;
using talvora_offline_lib::pipeline::stt::SttState;

// The real base.en weights stand in for the catalog's "whisper-small" file.
constexpr const char* kModel = "whisper-small";
constexpr const char* kModelFile = "ggml-small-q5_1.bin";
using talvora_test::words_of;
constexpr const char* kJfk = talvora_test::kJfkText;

class SpeechCommands : public ::testing::Test {
 protected:
  // The models directory goes into the environment before the start, so the back end does not run
  // with another one. A failed ASSERT here returns from SetUp with app_ still empty, and gtest
  // then skips the test body, so the tests may use app_ without checking it.
  void SetUp() override {
    models_ = tmp_.path() / "models";
    fs::create_directories(models_);
    env_.set("TALVORA_MODELS_DIR", models_.string());
    auto started = startup::headless_start({.data_dir = tmp_.path() / "data", .start_background_tasks = false});
    ASSERT_TRUE(started) << started.error();
    app_.emplace(std::move(*started));
    // The first start may choose Parakeet on a large machine; these tests are about whisper.
    ASSERT_EQ(call("set_asr_engine", R"({"request":{"engine":"whisper"}})"), "null");
  }
  // Call it at most once per test: create_symlink throws when the link already exists. It does not
  // check its target, so without the weights it leaves a dangling link and no error here. Tests
  // call it midway to go from "not downloaded" to "installed" on the same running app.
  void install_base_en() {
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", models_ / kModelFile);
  }
  // Success and refusal both come back as plain text, such as "null", "true" or "unknown model
  // nope", so one EXPECT_EQ covers either outcome.
  std::string call(std::string_view name, const std::string& payload) const {
    return answer_text(app_->call(name, payload));
  }
  // For commands that must succeed. A refusal is reported with its text and gives a null Json;
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a result.
  Json call_json(std::string_view name, const std::string& payload) const {
    auto r = app_->call(name, payload);
    EXPECT_TRUE(r) << answer_text(r);
    return r ? *r : Json();
  }
  // The same state the commands work on, so a hold taken by a test is seen by the next command.
  SttState& stt() const { return *app_->state().stt; }
  // Gathers the log texts of every call made so far, oldest first; nothing is cleared between
  // calls. Each event's payload is parsed before its name is looked at, so an event with invalid
  // JSON throws here whatever its name.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events().events()) {
      const Json payload = Json::parse(e.payload_json);
      if (e.name == "transcription-event" && payload.value("event", "") == "log") out.push_back(payload["message"]);
    }
    return out;
  }

  // Members are destroyed in reverse order: the app goes first, while its directory and the
  // environment guard still exist.
  talvora_test::EnvGuard env_;
  talvora_test::TempDir tmp_;
  fs::path models_;
  std::optional<startup::HeadlessApp> app_;
};

TEST_F(SpeechCommands, TranscribeTestRunsTheRealDecodePath) {
  install_base_en();
  const std::string wav = (talvora_test::deps_dir() / "samples" / "jfk.wav").string();
  // A braced list of pairs that start with a string becomes a JSON object, so this is
  // {"request":{"path":...,"model_id":...}}.
  const std::string request = Json{{"request", {{"path", wav}, {"model_id", kModel}}}}.dump();

  const Json cold = call_json("transcribe_test", request);
  // Must stay ahead of the lookups: operator[] on a const Json needs an object that has the key.
  ASSERT_TRUE(cold.is_object());
  EXPECT_EQ(words_of(cold["text"]), words_of(kJfk)) << cold["text"];
  EXPECT_EQ(cold["path"], wav);
  EXPECT_EQ(cold["model_id"], kModel);
  EXPECT_EQ(cold["language"], "en");
  EXPECT_EQ(cold["warm_load"], false);
  EXPECT_EQ(cold["gpu_enabled"], true);
  EXPECT_NEAR(cold["duration_s"].get<double>(), 11.0, 0.01);
  EXPECT_GT(cold["transcribe_ms"].get<std::uint64_t>(), 0u);
  // The factor must come from the reported whole milliseconds: 2200 ms over 11.0 s gives 0.2.
  // Working from an unrounded 2200.4 ms would give about 0.200036, far outside 1e-9.
  EXPECT_NEAR(cold["rtf"].get<double>(),
              cold["transcribe_ms"].get<double>() / 1000.0 / cold["duration_s"].get<double>(), 1e-9);
  // ordered_json keeps insertion order, so this pins the order of the fields as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : cold.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "model_id", "language", "duration_s", "decode_ms", "transcribe_ms",
                                            "rtf", "warm_load", "gpu_enabled", "text", "chunks"}));

  // Timed words in order, inside their chunks, with the chunk texts adding up to the whole text.
  std::string joined;
  // Carried across chunks, so a chunk's first word may not start before the last word of the chunk
  // ahead of it. Only starts are compared: a word from 1.2 to 1.5 followed by one starting at 1.4
  // passes.
  double previous = 0.0;
  for (const auto& chunk : cold["chunks"]) {
    joined += chunk["text"].get<std::string>() + " ";
    for (const auto& w : chunk["words"]) {
      EXPECT_GE(w["start"].get<double>() + 1e-9, previous);
      EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
      EXPECT_GE(w["start"].get<double>(), chunk["start_s"].get<double>());
      EXPECT_LE(w["end"].get<double>(), chunk["end_s"].get<double>());
      EXPECT_GT(w["confidence"].get<double>(), 0.0);
      previous = w["start"];
    }
  }
  EXPECT_EQ(words_of(joined), words_of(kJfk));
  // "Americans," keeps its comma: the word list follows the spoken text.
  bool found = false;
  for (const auto& chunk : cold["chunks"])
    for (const auto& w : chunk["words"]) found |= w["word"] == "Americans,";
  EXPECT_TRUE(found);

  // One call leaves two lines, one naming the request and one giving the result. The count is
  // asserted first because both are indexed below.
  const auto logs = log_messages();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "transcribe_test: whisper-small on " + wav);
  // rfind from position 0 is a prefix test. The elapsed time in the middle varies, so the start
  // and the tail are matched separately.
  EXPECT_EQ(logs[1].rfind("transcribed jfk.wav (11.00s) on whisper-small in ", 0), 0u) << logs[1];
  EXPECT_NE(logs[1].find(", warm=false, gpu=true)"), std::string::npos) << logs[1];

  // Warm now; a file without samples decodes to nothing, with no division by its zero length.
  const fs::path empty = tmp_.path() / "empty.wav";
  const auto ffmpeg = talvora_offline_lib::util::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  // Cutting the silent source to zero length leaves a WAV with no samples. When ffmpeg could not
  // be run there is no stderr to show, so the failure message falls back to the run error.
  const auto made = talvora_offline_lib::util::run(
      {.program = ffmpeg->string(),
       .args = {"-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", "-y", empty.string()}},
      {.capture_stderr = true});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error());
  const Json warm =
      call_json("transcribe_test", Json{{"request", {{"path", empty.string()}, {"model_id", kModel}}}}.dump());
  EXPECT_EQ(warm["warm_load"], true);
  EXPECT_EQ(warm["duration_s"], 0.0);
  // Zero divided by zero would be NaN, which equals nothing and which the JSON library writes as
  // null.
  EXPECT_EQ(warm["rtf"], 0.0);
  EXPECT_EQ(warm["text"], "");
  EXPECT_TRUE(warm["chunks"].empty());
  EXPECT_NE(log_messages().back().find("transcribed empty.wav (0.00s) on whisper-small in "), std::string::npos);
}

// The checks run in order: the model id, then the model's file, then the input file. The first two
// requests are therefore answered about the model, whatever their path is.
TEST_F(SpeechCommands, TranscribeTestRefusals) {
  EXPECT_EQ(call("transcribe_test", R"({"request":{"path":"/x.wav","model_id":"nope"}})"), "unknown model nope");
  EXPECT_EQ(
      call("transcribe_test", R"({"request":{"path":"/x.wav","model_id":"whisper-medium"}})"),
      "model whisper-medium is not downloaded yet (expected at " + (models_ / "ggml-medium-q5_0.bin").string() + ")");
  // A request refused over its model ends before the first log line.
  EXPECT_TRUE(log_messages().empty());
  install_base_en();
  EXPECT_EQ(call("transcribe_test",
                 Json{{"request", {{"path", (tmp_.path() / "missing.wav").string()}, {"model_id", kModel}}}}.dump()),
            "input file not found: " + (tmp_.path() / "missing.wav").string());
  EXPECT_EQ(call("transcribe_test", R"({"request":{"model_id":"whisper-small"}})").rfind("invalid args `request`", 0),
            0u);
}

TEST_F(SpeechCommands, PrewarmAsr) {
  // Nothing installed: the next job's model (turbo) is skipped, not an error.
  EXPECT_EQ(call("prewarm_asr", "{}"), "false");
  // Null means the same as leaving the id out. A given id that matches no model is an error, not
  // "false".
  EXPECT_EQ(call("prewarm_asr", R"({"modelId":null})"), "false");
  EXPECT_EQ(call("prewarm_asr", R"({"modelId":""})"), "unknown model ");
  EXPECT_EQ(call("prewarm_asr", R"({"modelId":"nope"})"), "unknown model nope");

  install_base_en();
  // A job holding another model wins.
  {
    // The hold lasts to the end of the block. It needs no installed file and loads nothing, which
    // is why no model is resident below.
    auto hold = stt().hold_engine("whisper-medium", models_ / "ggml-medium-q5_0.bin");
    EXPECT_EQ(call("prewarm_asr", R"({"modelId":"whisper-small"})"), "false");
    EXPECT_EQ(stt().resident_model_id(), std::nullopt);
  }
  // The next job's model is the installed small one.
  EXPECT_EQ(call("prewarm_asr", "{}"), "true");
  EXPECT_EQ(stt().resident_model_id(), kModel);
  // A hold on the same model does not stand in the way: the answer is "true", where the other
  // model's hold gave "false".
  auto hold = stt().hold_engine(kModel, models_ / kModelFile);
  EXPECT_EQ(call("prewarm_asr", R"({"modelId":"whisper-small"})"), "true");
}

TEST_F(SpeechCommands, SetDictationPrewarm) {
  EXPECT_EQ(call("set_dictation_prewarm", R"({"enabled":false})"), "null");
  EXPECT_FALSE(stt().prewarm_pinned());
  // With the same model missing, prewarm_asr answers "false", but switching this setting on is an
  // error, and the refusal leaves nothing pinned.
  EXPECT_EQ(call("set_dictation_prewarm", R"({"enabled":true})"),
            "whisper-large-v3-turbo not downloaded (expected at " +
                (models_ / "ggml-large-v3-turbo-q5_0.bin").string() + ")");
  EXPECT_FALSE(stt().prewarm_pinned());

  install_base_en();
  {
    // Deferred to the job: pinned, nothing loaded.
    auto hold = stt().hold_engine("whisper-medium", models_ / "ggml-medium-q5_0.bin");
    EXPECT_EQ(call("set_dictation_prewarm", R"({"enabled":true})"), "null");
    EXPECT_TRUE(stt().prewarm_pinned());
    EXPECT_EQ(stt().resident_model_id(), std::nullopt);
  }
  // Takes the pin off again, so the next call starts unpinned. With the hold gone as well, that
  // call loads the model at once.
  EXPECT_EQ(call("set_dictation_prewarm", R"({"enabled":false})"), "null");
  EXPECT_FALSE(stt().prewarm_pinned());
  EXPECT_EQ(call("set_dictation_prewarm", R"({"enabled":true})"), "null");
  EXPECT_TRUE(stt().prewarm_pinned());
  EXPECT_EQ(stt().resident_model_id(), kModel);
  // The flag has no default. Only the start of the message is compared, leaving the rest of its
  // wording free.
  EXPECT_EQ(call("set_dictation_prewarm", "{}").rfind("invalid args `enabled`", 0), 0u);
}

}  // namespace
