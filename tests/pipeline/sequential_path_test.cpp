// The sequential file path end to end with the real whisper base.en model and Silero VAD: known
// speech, a long synthetic recording with long silences, diarized speech (with scripted turns) down to
// the stored speakers, cancellation, empty chunks, and which threads recognition runs on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "jobs/queue.hpp"
#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/chunk_windows.hpp"
#include "pipeline/diarization/inline.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/diarization/backend.hpp"
#include "pipeline/segments.hpp"
#include "pipeline/sequential_path.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "pipeline/voice_feed.hpp"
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

  // Each sentence spoken (espeak-ng) onto the end of `samples`, its span added to `spans`, and
  // `pause_s` of silence after it. False when a sentence could not be spoken.
  bool say_after(std::vector<float>& samples, std::vector<VadSpan>& spans, const std::vector<std::string>& sentences,
                 double pause_s) {
    constexpr double kRate = 16000.0;
    for (const std::string& sentence : sentences) {
      const auto speech = seq_test::synthesize(dir.path(), sentence);
      if (speech.empty()) return false;
      const double start = static_cast<double>(samples.size()) / kRate;
      samples.insert(samples.end(), speech.begin(), speech.end());
      spans.push_back({start, static_cast<double>(samples.size()) / kRate});
      samples.resize(samples.size() + static_cast<std::size_t>(pause_s * kRate), 0.0f);
    }
    return true;
  }

  // The jfk sample, a second of silence, then `sentences` spoken with `pause_s` after each; `spans`
  // gets every stretch of speech. Empty when a sentence could not be spoken.
  std::vector<float> jfk_then(const std::vector<std::string>& sentences, double pause_s, std::vector<VadSpan>& spans) {
    constexpr double kRate = 16000.0;
    std::vector<float> samples = jfk();
    spans = {{0.3, static_cast<double>(samples.size()) / kRate - 0.3}};
    samples.resize(samples.size() + static_cast<std::size_t>(kRate), 0.0f);
    if (!say_after(samples, spans, sentences, pause_s)) return {};
    return samples;
  }

  // The jfk sample with `silence_s` of silence after it, the detector's answers for it (speech from
  // 0.3 to 10.7 s) and its length.
  struct Recording {
    std::vector<float> samples;
    std::vector<float> probabilities;
    double duration = 0.0;
  };
  static Recording jfk_then_silence(double silence_s) {
    constexpr double kRate = 16000.0;
    Recording r{jfk(), {}, 0.0};
    r.samples.resize(r.samples.size() + static_cast<std::size_t>(silence_s * kRate), 0.0f);
    r.probabilities = probabilities_for({{0.3, 10.7}}, r.samples.size());
    r.duration = static_cast<double>(r.samples.size()) / kRate;
    return r;
  }

  // The detector's answer for every 32-ms window of `n` samples: speech within `spans`.
  static std::vector<float> probabilities_for(const std::vector<VadSpan>& spans, std::size_t n) {
    std::vector<float> probabilities(n / kVadWindow, 0.02f);
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
      const double t = static_cast<double>(i) * kVadWindowSeconds;
      for (const VadSpan& span : spans)
        if (t >= span.start && t < span.end) probabilities[i] = 0.95f;
    }
    return probabilities;
  }

  // A run over `samples` through base.en on two threads, without the second look at a chunk's
  // opening (which would hear a lost part again).
  static ChunkRun whisper_run(std::span<const float> samples) {
    ChunkRun run;
    run.samples = samples;
    run.threads = 2;
    run.profile = engine_profile_for(kModel);
    run.profile.recover_skipped_openings = false;
    return run;
  }

  static std::vector<float> jfk() {
    auto audio = decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.wav");
    EXPECT_TRUE(audio) << audio.error();
    return audio ? std::move(audio->samples) : std::vector<float>{};
  }

  // The diarizer choice says a backend is ready, and the run gives `turns` (as the frame-accurate
  // backend would); every other step is real.
  void script_diarizer(RunContext& ctx, std::function<Result<diarization::Diarized>(std::span<const float>,
                                                                                   const diarization::DiarizeReport&)>
                                            run) {
    ctx.diarizer = std::make_shared<diarization::DiarizerSlot>(diarization::DiarizationBackend());
    ctx.paths.select_diarizer = [](RunContext&, const std::optional<std::string>&, double, diarization::DiarizeShare) {
      return true;
    };
    ctx.paths.diarize_with_backend = [run = std::move(run)](diarization::DiarizationBackend&,
                                                            std::span<const float> samples, std::optional<std::uint32_t>,
                                                            const diarization::DiarizeReport& report) {
      return run(samples, report);
    };
  }

  std::vector<double> diarize_percents() const {
    std::vector<double> out;
    for (const auto& e : events->events()) {
      const auto p = nlohmann::json::parse(e.payload_json);
      if (p.value("stage", "") == "diarize") out.push_back(p["percent"].get<double>());
    }
    return out;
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
  job.diarization = true;  // no diarizer model is installed: the job goes on without speaker labels
  auto audio = decode_with_cancel(media, job.cancel);
  ASSERT_TRUE(audio) << audio.error();
  RunContext ctx = context();

  auto result = run_sequential_path(ctx, audio->samples, audio->duration_s, job, "mixed", job.diarization);
  ASSERT_TRUE(result) << result.error().text;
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

TEST_F(SequentialPath, NeighbouringChunksShareADecodeAndComeBackOnTheirOwnTimesAndWords) {
  // The sample, 20 s of silence, the sample again: two chunks, one recognition window.
  std::vector<float> samples = jfk();
  const double one = static_cast<double>(samples.size()) / 16000.0;
  samples.resize(samples.size() + 16000 * 20, 0.0f);
  const std::vector<float> again = jfk();
  samples.insert(samples.end(), again.begin(), again.end());
  const double second_start = one + 20.0;

  std::atomic<int> decodes = 0;
  pipeline::stt::SttState::Options options;
  options.before_decode = [&] { ++decodes; };
  RunContext ctx = context(std::make_shared<pipeline::stt::SttState>(options));
  jobs::QueuedJob job = job_for("twice.wav");
  auto result = run_sequential_path(ctx, samples, static_cast<double>(samples.size()) / 16000.0, job, "mixed", false);
  ASSERT_TRUE(result) << result.error().text;
  // The window's decode, then at least one for each half.
  EXPECT_GE(decodes.load(), 3);

  std::string first, second;
  for (const auto& seg : result->segments) {
    const bool later = seg.start_seconds >= one + 10.0;
    (later ? second : first) += seg.text + ' ';
    for (const auto& w : seg.words) {
      // Every word on its own stretch of the recording, never in the cut-out silence.
      if (later) {
        EXPECT_GE(w.start, second_start - 0.05) << w.word;
      } else {
        EXPECT_LE(w.end, one + 0.05) << w.word;
      }
    }
  }
  // Both halves in one view made whisper write "asked not" twice (and lose words the second time):
  // pieces that say the same words are decoded again on their own. The first half then says the
  // sample's words; the second, cut by its pause into two chunks, stays within two word edits (what
  // whisper hears in those chunks alone), and neither says "asked".
  const auto said = talvora_test::words_of(talvora_test::kJfkText);
  const auto edits = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      next[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j)
        next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      std::swap(row, next);
    }
    return row[b.size()];
  };
  EXPECT_EQ(talvora_test::words_of(first), said) << first;
  EXPECT_LE(edits(talvora_test::words_of(second), said), 2u) << second;
  for (const std::string& half : {first, second}) EXPECT_EQ(half.find("asked"), std::string::npos) << half;

  // The figure rises inside the window, before its first chunk is done.
  std::vector<double> shown;
  for (const auto& e : events->events()) {
    const auto p = nlohmann::json::parse(e.payload_json);
    if (p.value("stage", "") == "transcribe") shown.push_back(p["percent"].get<double>());
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), 100.0);
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i], shown[i - 1]) << i;
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](double p) { return p > 0.0 && p < 50.0; }));
}

TEST_F(SequentialPath, DiarizedSpeechStoresSpeakerKeysAndDefaultNames) {
  // The whole recording is one sentence; without the vote its two voices keep their own segments.
  env.set("TALVORA_FUSION_SENTENCE_REVOTE", "false");
  const fs::path media = talvora_test::deps_dir() / "samples" / "jfk.wav";
  jobs::QueuedJob job = job_for(media);
  job.diarization = true;
  job.language = "en";
  auto audio = decode_with_cancel(media, job.cancel);
  ASSERT_TRUE(audio) << audio.error();
  RunContext ctx = context();
  auto opened = db::open_library(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  ctx.db = std::make_shared<db::DbState>(std::move(*opened));
  ASSERT_TRUE(ctx.db->with([](db::Conn& c) {
    return c.exec_batch(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES ('job-seq', 'jfk', '/jfk.wav', 'en', 1, 0, 'whisper-small', 'running', 1, 1)");
  }));

  // The voice changes in the pause after "for you,".
  constexpr double kChange = 7.9;
  const double duration_s = audio->duration_s;
  script_diarizer(ctx, [&](std::span<const float> samples, const diarization::DiarizeReport& report)
                           -> Result<diarization::Diarized> {
    EXPECT_EQ(samples.size(), audio->samples.size());
    // Past the throttle interval, so this report reaches the user (capped below 100).
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(report(120.0));
    return diarization::Diarized{{{0.0, kChange, 0}, {kChange, duration_s, 1}}, true};
  });

  auto result = run_sequential_path(ctx, audio->samples, duration_s, job, "mixed", true);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->speakers, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01"}));
  ASSERT_GE(result->segments.size(), 2u);
  EXPECT_EQ(result->segments.front().speaker_key, "SPEAKER_00");
  EXPECT_EQ(result->segments.back().speaker_key, "SPEAKER_01");
  std::string text;
  for (const auto& s : result->segments) {
    text += s.text + ' ';
    ASSERT_TRUE(s.speaker_key == "SPEAKER_00" || s.speaker_key == "SPEAKER_01") << s.speaker_key;
    for (const auto& w : s.words) {
      if (s.speaker_key == "SPEAKER_00") {
        EXPECT_LT(w.start, kChange) << w.word;
      } else {
        EXPECT_GT(w.end, kChange) << w.word;
      }
    }
  }
  EXPECT_EQ(talvora_test::words_of(text), talvora_test::words_of(talvora_test::kJfkText)) << text;
  EXPECT_EQ(diarize_percents(), (std::vector<double>{0.0, 99.0, 100.0}));
  EXPECT_EQ(progress_stages(), (std::vector<std::string>{"vad", "diarize", "transcribe"}));

  ASSERT_TRUE(finish_transcript(ctx, job, result->segments, result->speakers, result->language, std::nullopt,
                                duration_s));
  auto stored = ctx.db->with([](db::Conn& c) -> Result<std::pair<std::string, std::string>> {
    auto speakers = TRY(c.prepare(
        "SELECT group_concat(speaker_key || '=' || display_name, ',') FROM "
        "(SELECT * FROM speakers WHERE job_id = 'job-seq' ORDER BY speaker_key)"));
    TRY(speakers.step());
    auto keys = TRY(c.prepare(
        "SELECT group_concat(speaker_key, ',') FROM (SELECT speaker_key FROM segments WHERE job_id = 'job-seq' "
        "ORDER BY position)"));
    TRY(keys.step());
    return std::pair(TRY(speakers.get<std::string>(0)), TRY(keys.get<std::string>(0)));
  });
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->first, "SPEAKER_00=Speaker 1,SPEAKER_01=Speaker 2");
  std::string keys;
  for (const auto& s : result->segments) keys += (keys.empty() ? "" : ",") + s.speaker_key;
  EXPECT_EQ(stored->second, keys);
}

TEST_F(SequentialPath, ASelectedDiarizerThatFailsEndsTheRun) {
  struct Case {
    const char* name;
    bool cancel;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"the backend's error", false, "sortformer diarize: model error"},
                                         {"cancelled during diarization", true, "cancelled"}}) {
    RunContext ctx = context();
    jobs::QueuedJob job = job_for("x.wav");
    job.use_vad = false;
    script_diarizer(ctx, [&](std::span<const float>, const diarization::DiarizeReport&) -> Result<diarization::Diarized> {
      if (c.cancel) job.cancel.cancel();
      return err("sortformer diarize: model error");
    });
    auto result = run_sequential_path(ctx, std::vector<float>(16000, 0.0f), 1.0, job, "mixed", true);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
    // The run ended before any recognition: no model was loaded.
    EXPECT_FALSE(ctx.stt->resident_model_id().has_value()) << c.name;
  }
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
  // Pauses between the sentences, most of them far longer than five seconds, filled with room tone
  // (low noise around -50 dBFS, as a microphone in a quiet room records) rather than digital zeros,
  // which the voice detector would drop before recognition ever saw them.
  const std::vector<double> pauses{2.0, 40.0, 12.0, 75.0, 1.0, 90.0, 30.0, 8.0, 60.0, 3.0, 100.0, 20.0};
  std::uint32_t noise_state = 12345u;
  auto room_tone = [&] {
    noise_state = noise_state * 1664525u + 1013904223u;
    return (static_cast<float>(noise_state >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.01f;
  };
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
    const std::size_t end = std::min<std::size_t>(samples.size() + static_cast<std::size_t>(pause * kRate),
                                                  static_cast<std::size_t>(kTotal * kRate));
    while (samples.size() < end) samples.push_back(room_tone());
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
  ASSERT_TRUE(result) << result.error().text;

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
  EXPECT_EQ(result.error().text, "cancelled");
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
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_FALSE(on_command_pool.load());
}

// Chunks taken from the voice detector while it scans: a window decoded from what had been heard
// and changed by what came after is taken back and decoded again, so every chunk of the whole
// recording comes back once, in order. The settle horizon is 0 here, so the first window is decoded
// before the chunk that joins it later is heard.
TEST_F(SequentialPath, WindowsDecodedBeforeTheScanEndedAreDecodedAgainWhenLaterAudioChangesThem) {
  constexpr double kRate = 16000.0;
  std::vector<VadSpan> spans;
  std::vector<float> samples = jfk_then({"The weather today is cold and windy.",
                                         "Please bring the blue folder to the meeting.",
                                         "Seven people signed up for the long trip."},
                                        2.0, spans);
  ASSERT_FALSE(samples.empty());
  // Silence after, so that the recording could hold two windows: on four threads the run hears
  // windows side by side.
  samples.resize(samples.size() + static_cast<std::size_t>(20 * kRate), 0.0f);
  const std::vector<float> probabilities = probabilities_for(spans, samples.size());
  const double duration = static_cast<double>(samples.size()) / kRate;
  const VoicePlan whole = plan_voice(probabilities, duration, vad_pad_seconds(), kMaxWindowSeconds);
  // What is heard first ends in the pause after the second sentence: the first window then holds
  // two chunks, and the third sentence joins it later.
  const auto first = static_cast<std::size_t>((spans[2].end + 0.6) / kVadWindowSeconds);
  const VoicePlan early = plan_voice(std::span<const float>(probabilities).first(first), duration, vad_pad_seconds(),
                                     kMaxWindowSeconds);
  ASSERT_GE(settled_windows(early, static_cast<double>(first) * kVadWindowSeconds, false, 0.0), 1u);
  ASSERT_NE(early.windows.front(), whole.windows.front()) << "the test needs the first window to change";

  auto ctx = context();
  auto engine = acquire_job_engine(ctx.stt, kModel, dir.path() / "models" / "ggml-small-q5_1.bin", 2);
  ASSERT_TRUE(engine) << engine.error();
  // In turn, one window after the other on the run's thread; and side by side on four threads, the
  // first window heard on a thread of its own and stopped, or taken back, when the plan changes.
  for (const bool side_by_side : {false, true}) {
    SCOPED_TRACE(side_by_side);
    const int threads = side_by_side ? 4 : 2;
    env.set("TALVORA_SIDE_BY_SIDE_WINDOWS", side_by_side ? "1" : "0");
    auto feed = std::make_shared<VoiceFeed>();
    feed->publish(std::span<const float>(probabilities).first(first));
    ChunkRun run = whisper_run(samples);
    run.threads = threads;
    run.feed = feed;
    run.duration_s = duration;
    run.settle_horizon_s = 0.0;
    std::atomic<bool> decoding = false;
    std::vector<double> progress;
    std::mutex progress_mutex;
    run.progress = [&](double fraction) {
      decoding = true;
      std::lock_guard lock(progress_mutex);
      progress.push_back(fraction);
    };
    pipeline::stt::whisper::LanguageHints hints;
    hints.picked = "en";
    auto running = std::async(std::launch::async, [&] { return transcribe_chunk_run(engine->lease, run, hints); });
    // The rest is heard once the first window is being decoded.
    while (!decoding && running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    feed->publish(std::span<const float>(probabilities).subspan(first));
    feed->finish(std::nullopt);
    auto out = running.get();
    ASSERT_TRUE(out) << out.error();

    ASSERT_EQ(out->size(), whole.chunks.size());
    for (std::size_t i = 0; i < out->size(); ++i) EXPECT_EQ((*out)[i].asr_chunk, whole.chunks[i]) << i;
    std::string text;
    for (const auto& chunk : *out) text += chunk.text + " ";
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = 0;
    for (const char* word : {"fellow", "weather", "folder", "seven"}) {
      const std::size_t found = text.find(word, at);
      EXPECT_NE(found, std::string::npos) << word << " in order in: " << text;
      if (found != std::string::npos) at = found + 1;
      EXPECT_EQ(text.find(word, at), std::string::npos) << word << " said once in: " << text;
    }
    std::lock_guard lock(progress_mutex);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }
  engine->lease.release();
}

// While the scan runs the progress counts against a total guessed from the share of the recording
// heard. When the last window is taken in before the scan's end is known, the run still ends at
// the whole.
TEST_F(SequentialPath, TheProgressEndsAtTheWholeWhenTheLastWindowWasCountedAgainstAGuess) {
  const auto [samples, probabilities, duration] = jfk_then_silence(20.0);
  // Heard up to ten seconds into the silence: the window is settled, the guess a third too high.
  const auto first = probabilities.size() - static_cast<std::size_t>(10.0 / kVadWindowSeconds);
  const double heard_s = static_cast<double>(first) * kVadWindowSeconds;

  auto ctx = context();
  auto engine = acquire_job_engine(ctx.stt, kModel, dir.path() / "models" / "ggml-small-q5_1.bin", 2);
  ASSERT_TRUE(engine) << engine.error();
  env.set("TALVORA_SIDE_BY_SIDE_WINDOWS", "0");
  auto feed = std::make_shared<VoiceFeed>();
  feed->publish(std::span<const float>(probabilities).first(first));
  ChunkRun run = whisper_run(samples);
  run.feed = feed;
  run.duration_s = duration;
  run.settle_horizon_s = 0.0;
  std::mutex progress_mutex;
  std::vector<double> progress;
  run.progress = [&](double fraction) {
    std::lock_guard lock(progress_mutex);
    progress.push_back(fraction);
  };
  auto last = [&] {
    std::lock_guard lock(progress_mutex);
    return progress.empty() ? 0.0 : progress.back();
  };
  pipeline::stt::whisper::LanguageHints hints;
  hints.picked = "en";
  auto running = std::async(std::launch::async, [&] { return transcribe_chunk_run(engine->lease, run, hints); });
  // The scan ends once the window's chunk has been handed out against the guess.
  while (last() < heard_s / duration - 1e-9 &&
         running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  feed->finish(std::nullopt);
  auto out = running.get();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_NE(out->front().text.find("country"), std::string::npos) << out->front().text;
  std::lock_guard lock(progress_mutex);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  engine->lease.release();
}

// The scan's thread runs beside the decode: a window decoded while the scan goes on leaves it one
// of the run's threads; once the scan has ended a window takes them all.
TEST_F(SequentialPath, AWindowDecodedWhileTheScanRunsLeavesTheScanAThread) {
  const auto [samples, probabilities, duration] = jfk_then_silence(2.0);
  ASSERT_EQ(plan_voice(probabilities, duration, vad_pad_seconds(), kMaxWindowSeconds).windows.size(), 1u);

  auto ctx = context();
  auto engine = acquire_job_engine(ctx.stt, kModel, dir.path() / "models" / "ggml-small-q5_1.bin", 2);
  ASSERT_TRUE(engine) << engine.error();
  namespace whisper = pipeline::stt::whisper;
  // The threads of the run's one decode, with the scan ending before the run or once it decodes.
  auto decode_threads = [&](bool scan_ended_first) -> std::uint64_t {
    auto feed = std::make_shared<VoiceFeed>();
    feed->publish(probabilities);
    if (scan_ended_first) feed->finish(std::nullopt);
    ChunkRun run = whisper_run(samples);
    run.feed = feed;
    run.duration_s = duration;
    run.settle_horizon_s = 0.0;
    std::atomic<bool> decoding = false;
    run.progress = [&](double) { decoding = true; };
    whisper::LanguageHints hints;
    hints.picked = "en";
    const whisper::DecodeWork before = whisper::decode_work_so_far();
    auto running = std::async(std::launch::async, [&] { return transcribe_chunk_run(engine->lease, run, hints); });
    while (!decoding && running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    feed->finish(std::nullopt);
    auto out = running.get();
    EXPECT_TRUE(out) << out.error();
    const whisper::DecodeWork after = whisper::decode_work_so_far();
    EXPECT_EQ(after.decodes - before.decodes, 1u);
    return after.threads - before.threads;
  };
  EXPECT_EQ(decode_threads(false), 1u);
  EXPECT_EQ(decode_threads(true), 2u);
  engine->lease.release();
}

// Windows heard side by side, sharing the run's four threads, give word for word and time for
// time what hearing them one after the other on two threads gives; two of them are heard at the
// same moment. So do all of them heard at once on one thread fewer than windows, while the scan
// still runs.
TEST_F(SequentialPath, WindowsHeardSideBySideGiveWhatHearingThemInTurnGives) {
  constexpr double kRate = 16000.0;
  std::vector<VadSpan> spans;
  const std::vector<float> samples = jfk_then(
                        {"The weather today is cold and windy.", "Please bring the blue folder to the meeting.",
                         "Seven people signed up for the long trip.", "The garden needs water every morning.",
                         "Our train leaves the station at noon.", "We will finish the report on Friday.",
                         "The library opens late on Sundays.", "My brother fixed the old bicycle.",
                         "Dinner will be ready in ten minutes.", "She painted the kitchen a bright yellow.",
                         "The concert was moved to the large hall.", "Remember to lock the back door tonight."},
                        1.6, spans);
  ASSERT_FALSE(samples.empty());
  const std::vector<float> probabilities = probabilities_for(spans, samples.size());
  const double duration = static_cast<double>(samples.size()) / kRate;
  const VoicePlan plan = plan_voice(probabilities, duration, vad_pad_seconds(), kMaxWindowSeconds, samples);
  ASSERT_GE(plan.windows.size(), 2u) << "the test needs windows to hear side by side";

  // The first `meeting` decodes wait for each other (up to a minute): only decodes that run at once meet.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0, meeting = 2;
  bool waiting = false, met = false;
  pipeline::stt::SttState::Options options;
  options.before_decode = [&] {
    std::unique_lock lock(mutex);
    if (!waiting || arrived >= meeting) return;
    ++arrived;
    arrived_cv.notify_all();
    // Only the first waits: it meets the others only if they start while the first is held.
    if (arrived == 1) met = arrived_cv.wait_for(lock, std::chrono::minutes(1), [&] { return arrived >= meeting; });
  };
  auto ctx = context(std::make_shared<pipeline::stt::SttState>(options));
  auto engine = acquire_job_engine(ctx.stt, kModel, dir.path() / "models" / "ggml-small-q5_1.bin", 2);
  ASSERT_TRUE(engine) << engine.error();
  // `scanning`: the windows come from a voice scan that goes on until the decodes have met.
  auto heard = [&](int threads, bool side_by_side, int at_once = 2, bool scanning = false) {
    env.set("TALVORA_SIDE_BY_SIDE_WINDOWS", side_by_side ? "1" : "0");
    {
      std::lock_guard lock(mutex);
      waiting = side_by_side;
      arrived = 0;
      meeting = at_once;
      met = false;
    }
    ChunkRun run = whisper_run(samples);
    run.threads = threads;
    std::shared_ptr<VoiceFeed> feed;
    if (scanning) {
      feed = std::make_shared<VoiceFeed>();
      feed->publish(probabilities);
      run.feed = feed;
      run.duration_s = duration;
      run.settle_horizon_s = 0.0;
    } else {
      run.chunks = plan.chunks;
      run.speech_spans = plan.speech;
    }
    std::vector<double> progress;
    std::mutex progress_mutex;
    run.progress = [&](double fraction) {
      std::lock_guard lock(progress_mutex);
      progress.push_back(fraction);
    };
    pipeline::stt::whisper::LanguageHints hints;
    const pipeline::stt::whisper::DecodeWork before = pipeline::stt::whisper::decode_work_so_far();
    auto running = std::async(std::launch::async, [&] { return transcribe_chunk_run(engine->lease, run, hints); });
    if (feed) {
      std::unique_lock lock(mutex);
      arrived_cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived >= meeting; });
      lock.unlock();
      feed->finish(std::nullopt);
    }
    auto out = running.get();
    const pipeline::stt::whisper::DecodeWork after = pipeline::stt::whisper::decode_work_so_far();
    EXPECT_TRUE(out) << out.error();
    const std::uint64_t questions = after.threads_questions - before.threads_questions;
    const std::uint64_t told = after.threads_told - before.threads_told;
    if (side_by_side) {
      // Every computation asked for its share, and no share went beyond the run's threads (how
      // they are split is window_thread_shares's test).
      EXPECT_GT(questions, 0u);
      EXPECT_LE(told, static_cast<std::uint64_t>(threads) * questions);
    } else {
      // In turn: every decode on the run's two threads throughout.
      EXPECT_EQ(after.threads - before.threads, 2 * (after.decodes - before.decodes));
      EXPECT_EQ(questions, 0u);
    }
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FALSE(progress.empty());
    if (!progress.empty()) {
      EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    }
    return out ? std::move(*out) : std::vector<ChunkTranscript>{};
  };
  const std::vector<ChunkTranscript> in_turn = heard(2, false);
  const std::vector<ChunkTranscript> side_by_side = heard(4, true);
  EXPECT_TRUE(met) << "no two windows were heard at once";
  // One thread fewer than windows, while the scan still runs: all of them at once, the processors
  // shared.
  ASSERT_GE(plan.windows.size(), 3u) << "the test needs more windows than threads";
  const int windows = static_cast<int>(plan.windows.size());
  const std::vector<ChunkTranscript> beyond = heard(windows - 1, true, windows, true);
  EXPECT_TRUE(met) << "the " << windows << " windows were not heard at once on " << windows - 1 << " threads";
  ASSERT_EQ(side_by_side.size(), in_turn.size());
  ASSERT_EQ(beyond.size(), in_turn.size());
  ASSERT_EQ(in_turn.size(), plan.chunks.size());
  for (const auto* other : {&side_by_side, &beyond}) {
    SCOPED_TRACE(other == &beyond ? "more windows than threads" : "side by side");
    for (std::size_t i = 0; i < in_turn.size(); ++i) {
      const ChunkTranscript& got = (*other)[i];
      EXPECT_EQ(got.text, in_turn[i].text) << i;
      EXPECT_EQ(got.language, in_turn[i].language) << i;
      ASSERT_EQ(got.words.size(), in_turn[i].words.size()) << i;
      for (std::size_t w = 0; w < in_turn[i].words.size(); ++w) {
        EXPECT_EQ(got.words[w].word, in_turn[i].words[w].word);
        EXPECT_DOUBLE_EQ(got.words[w].start, in_turn[i].words[w].start) << in_turn[i].words[w].word;
        EXPECT_DOUBLE_EQ(got.words[w].end, in_turn[i].words[w].end) << in_turn[i].words[w].word;
      }
    }
  }
  std::string text;
  for (const auto& chunk : in_turn) text += chunk.text + " ";
  EXPECT_NE(text.find("country"), std::string::npos) << text;
  EXPECT_NE(text.find("bicycle"), std::string::npos) << text;
  engine->lease.release();
}

TEST_F(SequentialPath, AChunkCutAcrossTwoWindowsComesBackWholeInItsOrder) {
  // Chunk 0 is the jfk sample; chunk 1 six short sentences with pauses, too long for the rest of
  // the first window, so it is cut in one of its pauses and its last part opens the second window.
  constexpr double kRate = 16000.0;
  std::vector<float> samples = jfk();
  std::vector<VadSpan> spans{{0.0, static_cast<double>(samples.size()) / kRate}};
  samples.resize(samples.size() + static_cast<std::size_t>(kRate), 0.0f);
  const std::vector<std::string> said{"The weather today is cold and windy.", "Please bring the blue folder to the meeting.",
                                      "Seven people signed up for the long trip.", "The garden needs water every morning.",
                                      "Our train leaves the station at noon.", "We will finish the report on Friday."};
  ASSERT_TRUE(say_after(samples, spans, said, 0.8));
  const std::vector<AsrChunk> chunks{AsrChunk{std::nullopt, spans[0].start, spans[0].end, 1},
                                     AsrChunk{std::nullopt, spans[1].start, spans.back().end, 6}};
  const auto windows = plan_chunk_windows(chunks, kMaxWindowSeconds, spans);
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_EQ(windows[0].pieces.size(), 2u);
  ASSERT_FALSE(windows[0].pieces[1].closes) << "the test needs chunk 1 cut";

  auto ctx = context();
  auto engine = acquire_job_engine(ctx.stt, kModel, dir.path() / "models" / "ggml-small-q5_1.bin", 2);
  ASSERT_TRUE(engine) << engine.error();
  ChunkRun run = whisper_run(samples);
  run.chunks = chunks;
  run.speech_spans = spans;
  std::vector<double> progress;
  run.progress = [&](double fraction) { progress.push_back(fraction); };
  pipeline::stt::whisper::LanguageHints hints;
  hints.picked = "en";
  auto out = transcribe_chunk_run(engine->lease, run, hints);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_NE((*out)[0].text.find("ask not what your country"), std::string::npos) << (*out)[0].text;

  // Chunk 1 holds all six sentences in order, from both windows, timed within the chunk.
  std::string text = (*out)[1].text;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t at = 0;
  for (const char* word : {"weather", "folder", "seven", "garden", "train", "friday"}) {
    const std::size_t found = text.find(word, at);
    EXPECT_NE(found, std::string::npos) << word << " in order in: " << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ((*out)[1].asr_chunk, chunks[1]);
  double last_start = chunks[1].start;
  for (const auto& w : (*out)[1].words) {
    EXPECT_GE(w.start, last_start - 1e-6) << w.word;
    EXPECT_LE(w.end, chunks[1].end + 1e-6) << w.word;
    last_start = w.start;
  }
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  engine->lease.release();
}

TEST_F(SequentialPath, AnEmptyChunkGivesNoSegmentsAndTheRunGoesOn) {
  const std::vector<float> samples = jfk();
  // Every call into the engine is counted: a chunk with nothing to hear must not reach it (an
  // empty buffer is no input the engine is made for).
  std::atomic<int> engine_calls = 0;
  pipeline::stt::SttState::Options options;
  options.before_decode = [&] { ++engine_calls; };
  auto ctx = context(std::make_shared<pipeline::stt::SttState>(options));
  const fs::path model = dir.path() / "models" / "ggml-small-q5_1.bin";
  auto engine = acquire_job_engine(ctx.stt, kModel, model, 1);
  ASSERT_TRUE(engine) << engine.error();
  const EngineProfile profile = engine_profile_for(kModel);
  pipeline::stt::whisper::LanguageHints hints;
  hints.picked = "en";

  std::vector<ChunkTranscript> transcripts;
  std::vector<int> calls_per_chunk;
  for (const AsrChunk& chunk : {AsrChunk{std::nullopt, 30.0, 35.0, 1}, AsrChunk{std::nullopt, 11.0, 11.0, 1},
                                AsrChunk{std::nullopt, 0.0, 11.1, 1}}) {
    const int before = engine_calls.load();
    auto result = transcribe_chunks(engine->lease, samples, chunk, {}, hints, {}, 2, false, profile);
    ASSERT_TRUE(result) << result.error();
    calls_per_chunk.push_back(engine_calls.load() - before);
    transcripts.push_back(assemble_chunk_transcript(std::move(*result), chunk, profile, hints));
  }
  // The interval past the end and the empty one never reach the engine; the speech does.
  EXPECT_EQ(calls_per_chunk[0], 0);
  EXPECT_EQ(calls_per_chunk[1], 0);
  EXPECT_GE(calls_per_chunk[2], 1);
  EXPECT_TRUE(transcripts[0].segments.empty());
  EXPECT_TRUE(transcripts[1].segments.empty());
  EXPECT_EQ(transcripts[0].language, "en");
  const auto segments = collect_segments_chain(transcripts, "mixed");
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
  EXPECT_EQ(unknown.error().text, "unknown model whisper-nonexistent");

  job.model_id = "whisper-medium";
  auto missing = run_sequential_path(ctx, second, 1.0, job, "mixed", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "whisper-medium not downloaded (expected at " +
                                 (dir.path() / "models" / "ggml-medium-q5_0.bin").string() + ")");

  // A recording too short for any chunk.
  job.model_id = kModel;
  auto nothing = run_sequential_path(ctx, std::vector<float>(1600, 0.0f), 0.1, job, "mixed", false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "no speech detected");
  EXPECT_TRUE(progress_stages().empty());  // no VAD: no "vad" progress
}

}  // namespace
