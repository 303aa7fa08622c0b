// The sequential file path end to end with the real whisper base.en model and Silero VAD: known
// speech, a long synthetic recording with long silences, cancellation, empty chunks, and which
// threads recognition runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "app/event_sink.hpp"
#include "jobs/queue.hpp"
#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/diarization/backend.hpp"
#include "pipeline/segments.hpp"
#include "pipeline/sequential_path.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "seq_audio.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace talvora_offline_lib;
using namespace talvora_offline_lib::pipeline;
namespace fs = std::filesystem;

// A data folder whose models folder holds the real base.en weights under the file name of the
// catalog's "whisper-small" row, and the real Silero VAD.
class SequentialPath : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "whisper-small";

  void SetUp() override {
    env.unset("TALVORA_MODELS_DIR");
    fs::create_directories(dir.path() / "models");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin",
                       dir.path() / "models" / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       dir.path() / "models" / std::string(kVadModelFile));
  }

  RunContext context(std::shared_ptr<pipeline::stt::SttState> stt = std::make_shared<pipeline::stt::SttState>()) {
    RunContext ctx;
    ctx.events = events;
    ctx.stt = std::move(stt);
    ctx.vad = std::make_shared<VadSlot>();
    ctx.diarizer = std::make_shared<pipeline::diarization::DiarizerSlot>();
    ctx.data_dir = dir.path();
    return ctx;
  }

  static jobs::QueuedJob job_for(const fs::path& media) {
    jobs::QueuedJob job;
    job.job_id = "job-seq";
    job.path = media.string();
    job.model_id = kModel;
    job.source_kind = "audio";
    job.use_vad = true;
    job.whisper_threads = 2;
    return job;
  }

  static std::vector<float> jfk() {
    auto audio = decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.wav");
    EXPECT_TRUE(audio) << audio.error();
    return audio ? std::move(audio->samples) : std::vector<float>{};
  }

  std::vector<std::string> progress_stages() const {
    std::vector<std::string> stages;
    for (const auto& e : events->events()) {
      const auto at = e.payload_json.find("\"stage\":\"");
      if (at == std::string::npos) continue;
      const auto from = at + 9;
      const std::string stage = e.payload_json.substr(from, e.payload_json.find('"', from) - from);
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    return stages;
  }

  talvora_test::EnvGuard env;
  talvora_test::TempDir dir;
  std::shared_ptr<app::RecordingEventSink> events = std::make_shared<app::RecordingEventSink>();
};

TEST_F(SequentialPath, TranscribesKnownSpeechWithTimedWords) {
  const fs::path media = talvora_test::deps_dir() / "samples" / "jfk.wav";
  jobs::QueuedJob job = job_for(media);
  job.diarization = true;  // no diarizer is installed: the job goes on without speaker labels
  auto audio = decode_with_cancel(media, job.cancel);
  ASSERT_TRUE(audio) << audio.error();
  RunContext ctx = context();

  auto result = run_sequential_path(ctx, audio->samples, audio->duration_s, job, "mixed", job.diarization);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(result->segments.empty());
  std::string text;
  for (const auto& s : result->segments) {
    if (!text.empty()) text += ' ';
    text += s.text;
    EXPECT_EQ(s.speaker_key, "SPEAKER_??");
    EXPECT_EQ(s.source, "mixed");
    for (const auto& w : s.words) {
      EXPECT_GE(w.start, 0.0) << w.word;
      EXPECT_LE(w.end, audio->duration_s + 0.05) << w.word;
      EXPECT_LE(w.start, w.end) << w.word;
    }
  }
  EXPECT_EQ(talvora_test::words_of(text), talvora_test::words_of(talvora_test::kJfkText)) << text;
  EXPECT_EQ(result->speakers, std::vector<std::string>{"SPEAKER_??"});
  EXPECT_EQ(result->language, "en");

  EXPECT_EQ(progress_stages(), (std::vector<std::string>{"vad", "diarize", "transcribe"}));
  bool told = false;
  for (const auto& e : events->events())
    told = told || e.payload_json.find("Transcribing without speaker labels: the speaker model isn't downloaded yet.") != std::string::npos;
  EXPECT_TRUE(told);
  // The job's hold on the engine ends with the run.
  EXPECT_EQ(ctx.stt->engine_holder(), std::nullopt);
}

TEST_F(SequentialPath, VadSkipsLongSilencesAndNothingIsInventedThere) {
  if (!seq_test::have_tool("espeak-ng") || !seq_test::have_tool("sox")) GTEST_FAIL() << "espeak-ng and sox are needed";
  const std::vector<std::string> sentences{
      "The morning train left the station at seven o'clock sharp.",
      "Our committee will review the budget proposal next Tuesday.",
      "Please remember to water the plants before you leave the house.",
      "The library closes early on public holidays during the summer.",
      "Several birds were singing loudly in the garden this morning.",
      "We need three more volunteers for the charity run in October.",
      "The museum has opened a new exhibition about ancient maps.",
      "Fresh bread is delivered to the bakery every day before dawn.",
  };
  // Silences between the sentences, most of them far longer than five seconds.
  const std::vector<double> pauses{2.0, 40.0, 12.0, 75.0, 1.0, 90.0, 30.0, 8.0, 60.0, 3.0, 100.0, 20.0};
  constexpr double kRate = 16000.0;
  constexpr double kTotal = 600.0;

  std::vector<float> samples;
  struct Silence {
    double start, end;
  };
  std::vector<Silence> silences;
  double speech_seconds = 0.0;
  for (std::size_t i = 0; samples.size() < kTotal * kRate; ++i) {
    const auto speech = seq_test::synthesize(dir.path(), sentences[i % sentences.size()]);
    speech_seconds += static_cast<double>(speech.size()) / kRate;
    for (float s : speech) samples.push_back(0.5f * s);
    const double pause = pauses[i % pauses.size()];
    const double start = static_cast<double>(samples.size()) / kRate;
    samples.resize(std::min<std::size_t>(samples.size() + static_cast<std::size_t>(pause * kRate),
                                         static_cast<std::size_t>(kTotal * kRate)));
    silences.push_back({start, static_cast<double>(samples.size()) / kRate});
  }
  const fs::path media = dir / "long.wav";
  seq_test::write_wav_f32(media, samples, 16000);

  jobs::QueuedJob job = job_for(media);
  job.language = "en";
  auto audio = decode_with_cancel(media, job.cancel);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_NEAR(audio->duration_s, kTotal, 0.01);
  RunContext ctx = context();
  auto result = run_sequential_path(ctx, audio->samples, audio->duration_s, job, "mixed", false);
  ASSERT_TRUE(result) << result.error();

  ASSERT_FALSE(result->segments.empty());
  double covered = 0.0;
  std::string text;
  for (const auto& s : result->segments) {
    covered += s.end_seconds - s.start_seconds;
    text += s.text + ' ';
    for (const Silence& silence : silences) {
      if (silence.end - silence.start <= 5.0) continue;
      // Padding and word timing may reach a little into a silence; nothing may start deep inside one.
      EXPECT_FALSE(s.start_seconds > silence.start + 1.0 && s.start_seconds < silence.end - 1.0)
          << "segment at " << s.start_seconds << " inside the silence " << silence.start << "–" << silence.end
          << ": " << s.text;
    }
  }
  // Only the speech was given to the model: the segments cover little more than the speech.
  EXPECT_LT(covered, speech_seconds + 0.6 * static_cast<double>(silences.size()) + 5.0);
  for (const char* word : {"station", "budget", "plants", "library", "volunteers", "museum"})
    EXPECT_NE(text.find(word), std::string::npos) << word << " missing from: " << text;
  EXPECT_EQ(result->language, "en");
}

TEST_F(SequentialPath, CancellingDuringRecognitionStopsBeforeTheNextChunk) {
  // Two stretches of speech far apart: two chunks.
  std::vector<float> samples = jfk();
  const std::size_t one = samples.size();
  samples.resize(one + 16000 * 5, 0.0f);
  const std::vector<float> again = jfk();
  samples.insert(samples.end(), again.begin(), again.end());

  jobs::QueuedJob job = job_for("two.wav");
  std::atomic<int> decodes = 0;
  pipeline::stt::SttState::Options options;
  options.before_decode = [&] {
    ++decodes;
    job.cancel.cancel();
  };
  RunContext ctx = context(std::make_shared<pipeline::stt::SttState>(options));
  auto result = run_sequential_path(ctx, samples, static_cast<double>(samples.size()) / 16000.0, job, "mixed", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(decodes.load(), 1);
  EXPECT_EQ(util::ChildRegistry::instance().size(), 0u);
  EXPECT_EQ(ctx.stt->engine_holder(), std::nullopt);
}

TEST_F(SequentialPath, RecognitionNeverRunsOnTheCommandPool) {
  std::atomic<bool> on_command_pool = true;
  pipeline::stt::SttState::Options options;
  options.before_decode = [&] { on_command_pool = util::runtime::task_pool().on_worker_thread(); };
  RunContext ctx = context(std::make_shared<pipeline::stt::SttState>(options));
  const std::vector<float> samples = jfk();
  jobs::QueuedJob job = job_for("jfk.wav");
  auto result = util::runtime::task_pool()
                    .spawn([&] {
                      return run_sequential_path(ctx, samples, static_cast<double>(samples.size()) / 16000.0, job,
                                                 "mixed", false);
                    })
                    .get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(on_command_pool.load());
}

TEST_F(SequentialPath, AnEmptyChunkGivesNoSegmentsAndTheRunGoesOn) {
  const std::vector<float> samples = jfk();
  auto ctx = context();
  const fs::path model = dir.path() / "models" / "ggml-small-q5_1.bin";
  auto engine = acquire_job_engine(ctx.stt, kModel, model, 1);
  ASSERT_TRUE(engine) << engine.error();
  const EngineProfile profile = engine_profile_for(kModel);
  pipeline::stt::whisper::LanguageHints hints;
  hints.picked = "en";

  std::vector<ChunkTranscript> transcripts;
  for (const AsrChunk& chunk : {AsrChunk{std::nullopt, 30.0, 35.0, 1}, AsrChunk{std::nullopt, 11.0, 11.0, 1},
                                AsrChunk{std::nullopt, 0.0, 11.1, 1}}) {
    auto result = transcribe_chunks(engine->lease, samples, chunk, {}, hints, {}, 2, false, profile);
    ASSERT_TRUE(result) << result.error();
    transcripts.push_back(assemble_chunk_transcript(std::move(*result), chunk, profile, hints));
  }
  EXPECT_TRUE(transcripts[0].segments.empty());
  EXPECT_TRUE(transcripts[1].segments.empty());
  EXPECT_EQ(transcripts[0].language, "en");
  const auto segments = segments_from_chunks(transcripts, "mixed");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NE(segments[0].text.find("ask not what your country"), std::string::npos) << segments[0].text;

  // The hold ends with the lease.
  EXPECT_TRUE(ctx.stt->engine_holder().has_value());
  engine->lease.release();
  EXPECT_EQ(ctx.stt->engine_holder(), std::nullopt);
}

TEST_F(SequentialPath, ModelAndSpeechErrors) {
  RunContext ctx = context();
  jobs::QueuedJob job = job_for("x.wav");
  job.use_vad = false;
  const std::vector<float> second(16000, 0.0f);

  job.model_id = "whisper-nonexistent";
  auto unknown = run_sequential_path(ctx, second, 1.0, job, "mixed", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown model whisper-nonexistent");

  job.model_id = "whisper-medium";
  auto missing = run_sequential_path(ctx, second, 1.0, job, "mixed", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "whisper-medium not downloaded (expected at " +
                                 (dir.path() / "models" / "ggml-medium-q5_0.bin").string() + ")");

  // A recording too short for any chunk.
  job.model_id = kModel;
  auto nothing = run_sequential_path(ctx, std::vector<float>(1600, 0.0f), 0.1, job, "mixed", false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "no speech detected");
  EXPECT_TRUE(progress_stages().empty());  // no VAD: no "vad" progress
}

}  // namespace
