// The parallel file path with the real whisper base.en model and Silero VAD: known speech with the
// speaker arm off or without a backend, the steps that end a run early, and how the two arms are
// joined when one of them fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/event_sink.hpp"
#include "jobs/queue.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/parallel_path.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "seq_audio.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace talvora_offline_lib;
using namespace talvora_offline_lib::pipeline;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using DiarizeFuture = std::future<Result<diarization::ArmResult>>;
using WhisperFuture = std::future<Result<TranscribeArmResult>>;

// Gives a future that already holds its result, so waiting on it returns at once. The shared state
// outlives the local promise because the returned future keeps it. The value may itself be an
// error: that stands for a task that ran and returned a failure, which the join treats differently
// from one that threw.
template <typename T>
std::future<Result<T>> ready(Result<T> value) {
  std::promise<Result<T>> p;
  p.set_value(std::move(value));
  return p.get_future();
}

// The future's get() rethrows the stored runtime_error, as it would for a task that ended with an
// exception instead of returning an error.
template <typename T>
std::future<Result<T>> thrown(const char* what) {
  std::promise<Result<T>> p;
  p.set_exception(std::make_exception_ptr(std::runtime_error(what)));
  return p.get_future();
}

// A returned error passes through the join word for word, while an exception or an abandoned
// promise gets the arm's name in front: "oom" thrown by the diarizer becomes "diarize join: task
// panicked: oom". When both arms fail, the diarizer's text is the one reported, even if it is only
// "cancelled".
TEST(ParallelArms, JoinLooksAtDiarizationFirstAndNamesTheFailedTask) {
  diarization::ArmResult turns;
  turns.elapsed_ms = 7;
  turns.turns = {SpeakerTurn{0.0, 1.0, 0}};
  TranscribeArmResult words;
  words.elapsed_ms = 9;

  struct Case {
    // Names the row in failure messages, since all rows run through the same loop.
    const char* name;
    // The row holds functions that make futures, not the futures themselves: a std::future can
    // only be moved, and the initializer list of a vector copies its elements.
    std::function<DiarizeFuture()> diarize;
    std::function<WhisperFuture()> whisper;
    std::string error;  // "" : success
  };
  // T is spelled out in the calls because a plain ArmResult does not let the compiler deduce it
  // from Result<T>. In the "never ran" row the temporary promise dies without a value, so its
  // future reports a broken promise, which the join words as "task was cancelled".
  const std::vector<Case> cases{
      {"both fine", [&] { return ready<diarization::ArmResult>(turns); },
       [&] { return ready<TranscribeArmResult>(words); }, ""},
      {"recognition threw", [&] { return ready<diarization::ArmResult>(turns); },
       [] { return thrown<TranscribeArmResult>("decoder blew up"); }, "whisper join: task panicked: decoder blew up"},
      {"diarization threw", [] { return thrown<diarization::ArmResult>("oom"); },
       [&] { return ready<TranscribeArmResult>(words); }, "diarize join: task panicked: oom"},
      {"recognition never ran", [&] { return ready<diarization::ArmResult>(turns); },
       [] { return std::promise<Result<TranscribeArmResult>>().get_future(); }, "whisper join: task was cancelled"},
      {"recognition failed", [&] { return ready<diarization::ArmResult>(turns); },
       [] { return ready<TranscribeArmResult>(err("whisper decode failed")); }, "whisper decode failed"},
      {"both failed", [] { return ready<diarization::ArmResult>(err("sortformer diarize: boom")); },
       [] { return ready<TranscribeArmResult>(err("cancelled")); }, "sortformer diarize: boom"},
      {"diarization failed, recognition threw", [] { return ready<diarization::ArmResult>(err("cancelled")); },
       [] { return thrown<TranscribeArmResult>("x"); }, "cancelled"},
  };
  for (const Case& c : cases) {
    // Both futures are named variables because await_arms is given lvalues, and a std::future
    // cannot be copied into a parameter.
    DiarizeFuture d = c.diarize();
    WhisperFuture w = c.whisper();
    auto out = await_arms(d, w);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      // The row's function copied turns into the future, so the local is still whole and can serve
      // as the expected value.
      EXPECT_EQ(out->diarized.turns, turns.turns);
      EXPECT_EQ(out->recognised.elapsed_ms, 9u);
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
  }
}

// The diarizer's error is there from the start while recognition needs another 200 ms. The join
// must still wait for recognition, so the flag has to be set by the time await_arms returns.
TEST(ParallelArms, AFailedArmDoesNotCutTheOtherShort) {
  // Declared before the recognition future on purpose: locals are destroyed in reverse order, and
  // the future from std::async waits for its task when destroyed, so the task never writes to a
  // dead flag.
  std::atomic<bool> recognition_finished = false;
  DiarizeFuture d = ready<diarization::ArmResult>(err("sortformer diarize: boom"));
  // std::launch::async forces a separate thread. With the default policy the task could be
  // deferred and run inside the join's own wait, and the two arms would not overlap.
  WhisperFuture w = std::async(std::launch::async, [&]() -> Result<TranscribeArmResult> {
    std::this_thread::sleep_for(200ms);
    // Set before the return, so a ready future implies a set flag.
    recognition_finished = true;
    return TranscribeArmResult{};
  });
  auto out = await_arms(d, w);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "sortformer diarize: boom");
  // Checked while w is still in scope. Its destructor would also wait for the task, so a check
  // after that point would prove nothing about the join.
  EXPECT_TRUE(recognition_finished.load());
}

// The parallel path is taken only where recognition (cut for the diarizer) and the diarizer fit on
// the cores together: rows of (diarizing, the job's thread count, cores, TALVORA_WHISPER_THREADS,
// TALVORA_PARALLEL_ALWAYS).
TEST(ParallelPathChoice, PaysOnlyWhenBothArmsFitOnTheCores) {
  struct Case {
    bool diarizing;
    // Without a value the job names no thread count, and the count comes from the environment
    // variable or the number of cores.
    std::optional<std::uint32_t> threads;
    std::uint32_t cores;
    std::optional<std::string> env_threads;
    std::optional<std::string> always;
    bool pays;
  };
  // The rows sit on both sides of the limit. On 8 cores a job without a thread count needs 6 + 2 =
  // 8 and pays, while 12 threads need 8 + 2 = 10 and do not. The last two rows repeat 16 threads
  // on 8 cores, which does not fit: "1" in TALVORA_PARALLEL_ALWAYS overrides the rule, "0" leaves
  // it in force.
  const std::vector<Case> cases{
      {false, std::nullopt, 8, std::nullopt, std::nullopt, true},   // no diarizer arm: the same work
      {false, 64, 1, std::nullopt, std::nullopt, true},
      {true, std::nullopt, 8, std::nullopt, std::nullopt, true},    // 6 + 2 on 8
      {true, std::nullopt, 4, std::nullopt, std::nullopt, true},    // 3 + 1 on 4
      {true, std::nullopt, 16, std::nullopt, std::nullopt, true},   // 11 + 5 on 16
      {true, std::nullopt, 24, std::nullopt, std::nullopt, true},   // decodes on at most 16: 11 + 8
      {true, std::nullopt, 1, std::nullopt, std::nullopt, false},   // 1 + 1 on 1
      {true, std::nullopt, 0, std::nullopt, std::nullopt, false},   // cores unknown
      {true, 2, 2, std::nullopt, std::nullopt, true},               // 1 + 1 on 2
      {true, 8, 8, std::nullopt, std::nullopt, true},
      {true, 3, 8, std::nullopt, std::nullopt, true},
      {true, 12, 8, std::nullopt, std::nullopt, false},             // 8 + 2 on 8
      {true, 16, 8, std::nullopt, std::nullopt, false},
      {true, 0, 1, std::nullopt, std::nullopt, false},              // 0 decodes on one thread
      {true, std::nullopt, 8, "4", std::nullopt, true},
      {true, std::nullopt, 8, "8", std::nullopt, true},
      {true, std::nullopt, 8, "12", std::nullopt, false},
      {true, std::nullopt, 8, "64", std::nullopt, false},           // the decode caps it at 16: 11 + 2
      {true, 16, 8, std::nullopt, "1", true},
      {true, 16, 8, std::nullopt, "0", false},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass of the loop, so it is gone before the next row assigns its own
    // values.
    talvora_test::EnvGuard env;
    env.assign("TALVORA_WHISPER_THREADS", c.env_threads);
    env.assign("TALVORA_PARALLEL_ALWAYS", c.always);
    // The core count is an argument, so the table gives the same answers on any machine. The
    // message prints "-" for an absent variable to keep it apart from "0".
    EXPECT_EQ(parallel_path_pays(c.diarizing, c.threads, c.cores), c.pays)
        << "diarizing " << c.diarizing << " threads " << (c.threads ? std::to_string(*c.threads) : "none")
        << " cores " << c.cores << " env threads " << c.env_threads.value_or("-") << " always "
        << c.always.value_or("-");
  }
}

// Through the job run's entry: a job with the parallel flag whose arms would share cores runs the
// sequential path, and one whose arms fit runs the parallel path.
TEST(ParallelPathChoice, TheJobRunTakesThePathTheRulePicks) {
  // hardware_concurrency() may return 0 when the count is unknown; the test below skips that case
  // together with a single core.
  const std::uint32_t cores = std::thread::hardware_concurrency();
  // On one core even the smallest split, 1 + 1, does not fit, so the row that expects "parallel"
  // with the diarizer on could not hold.
  if (cores < 2) GTEST_SKIP() << "one core: every diarized job takes the sequential path";
  talvora_test::EnvGuard env;
  // A value of "1" inherited from the shell would send the first row down the parallel path
  // whatever its thread count.
  env.unset("TALVORA_PARALLEL_ALWAYS");
  struct Case {
    std::uint32_t threads;
    bool diarize;
    std::string taken;
  };
  // On 8 cores the rows are 16 threads with the diarizer (too many), 8 threads with it (fits), and
  // 16 threads without it, where no second arm competes for the cores.
  for (const Case& c : {Case{2 * cores, true, "sequential"}, Case{cores, true, "parallel"},
                        Case{2 * cores, false, "parallel"}}) {
    auto events = std::make_shared<app::RecordingEventSink>();
    RunContext ctx;
    ctx.events = events;
    // Each stub fails with the name of its path, so the error text of the run tells which path was
    // taken without any audio work.
    ctx.paths.parallel = [](RunContext&, jobs::QueuedJob&) -> Result<RunReport> { return err("parallel"); };
    // The sequential path receives decoded samples, so the decode step comes before it. Both stubs
    // carry the same text, and the result reads "sequential" whichever of them ends the run.
    ctx.paths.decode = [](const fs::path&, const util::runtime::CancellationToken&) -> Result<DecodedAudio> {
      return err("sequential");
    };
    ctx.paths.sequential = [](RunContext&, const std::vector<float>&, double, jobs::QueuedJob&, std::string_view,
                              bool) -> Result<PathResult> { return err("sequential"); };
    jobs::QueuedJob job;
    // None of the stubs opens the media, so the path needs no file behind it.
    job.path = "/nonexistent/recording.wav";
    job.model_id = "whisper-small";
    job.source_kind = "audio";
    job.parallel = true;
    job.diarization = c.diarize;
    job.whisper_threads = c.threads;
    auto out = run_pipeline(ctx, job);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, c.taken) << c.threads << " threads on " << cores << " cores, diarize " << c.diarize;
  }
}

// A data folder whose models folder holds the real base.en weights under the file name of the
// catalog's "whisper-small" row, and the real Silero VAD. No database: jobs here have no id.
class ParallelPath : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "whisper-small";

  // Builds the folder first and then points the context at it. Each test gets its own SttState and
  // VadSlot, so no engine loaded by one test is still there in the next.
  void SetUp() override {
    // With the variable unset, models are looked up in the models folder under ctx.data_dir, which
    // is the temporary one.
    env.unset("TALVORA_MODELS_DIR");
    // Must come before the links: create_symlink throws if the parent folder does not exist.
    fs::create_directories(dir.path() / "models");
    // A link avoids copying the weights. Creating it does not check the target, so weights absent
    // from the dependencies folder show up only when a run loads the model.
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin",
                       dir.path() / "models" / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       dir.path() / "models" / std::string(kVadModelFile));
    // The context and the fixture share one sink, which is how the helpers below can read what a
    // run sent.
    ctx.events = events;
    ctx.stt = std::make_shared<pipeline::stt::SttState>();
    ctx.vad = std::make_shared<VadSlot>();
    ctx.data_dir = dir.path();
  }

  // Gives a parallel audio job with VAD and no job id. Diarization keeps its default; a test that
  // wants speakers switches it on itself.
  static jobs::QueuedJob job_for(const fs::path& media) {
    jobs::QueuedJob job;
    job.path = media.string();
    job.model_id = kModel;
    job.source_kind = "audio";
    job.use_vad = true;
    job.parallel = true;
    job.whisper_threads = 2;  // a busy machine runs more decode threads than cores slowly
    return job;
  }

  // Reads the sink afresh on each call, so the result covers everything sent since the last
  // events->clear(), over several runs if there was none. The name is checked first, and payloads
  // of other events are not parsed.
  std::vector<Json> transcription_events() const {
    std::vector<Json> out;
    for (const auto& e : events->events())
      if (e.name == "transcription-event") out.push_back(Json::parse(e.payload_json));
    return out;
  }
  // Folds repeated neighbours only: decode, decode, vad, transcribe, transcribe becomes decode,
  // vad, transcribe. A stage that came back later would be listed twice, so an exact comparison
  // also checks the order.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Json& e : transcription_events()) {
      if (e.value("event", "") != "progress") continue;
      const std::string stage = e.value("stage", "");
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Json& e : transcription_events())
      if (e.value("event", "") == "log") out.push_back(e.value("message", ""));
    return out;
  }
  // Compares the start of the message only, because many log lines go on with timings and counts
  // that differ from run to run.
  bool said(std::string_view prefix) const {
    for (const auto& m : messages())
      if (m.starts_with(prefix)) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the context is released before the temporary folder
  // and the environment guard it was set up with.
  talvora_test::EnvGuard env;
  talvora_test::TempDir dir;
  std::shared_ptr<app::RecordingEventSink> events = std::make_shared<app::RecordingEventSink>();
  RunContext ctx;
};

// The whole path on the jfk sample: asking for speakers without a backend must still give a full
// transcript, with empty turns and no error.
TEST_F(ParallelPath, KnownSpeechWithoutADiarizerAndWithoutAJobId) {
  jobs::QueuedJob job = job_for(talvora_test::deps_dir() / "samples" / "jfk.wav");
  job.diarization = true;  // no backend is installed: the empty task stands in
  job.whisper_threads = 2;
  job.max_speakers = 2;
  // Recognition may wait (for the media, the permit, a load): it never holds a thread of a fixed pool.
  std::atomic<int> decodes{0};
  // Both counters are atomic because the hook runs on whichever thread decodes, while the test
  // reads them from its own.
  std::atomic<int> decodes_on_a_fixed_pool{0};
  // Replaces the state made in SetUp, so it has to happen before the run. The hook holds
  // references to the two locals, so nothing may decode through this state once the test body has
  // returned.
  ctx.stt = std::make_shared<pipeline::stt::SttState>(pipeline::stt::SttState::Options{.before_decode = [&] {
    ++decodes;
    if (util::runtime::on_fixed_pool_thread()) ++decodes_on_a_fixed_pool;
  }});

  auto report = run_parallel_path(ctx, job);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(report->parallel);
  EXPECT_FALSE(report->warm);
  EXPECT_NEAR(report->duration_s, 11.0, 0.1);
  EXPECT_GT(report->chunk_count, 0u);
  EXPECT_EQ(report->chunks.size(), report->chunk_count);
  EXPECT_GE(report->padded_spans, 1u);
  EXPECT_GT(report->padded_speech_s, 5.0);
  EXPECT_EQ(report->language, "auto");
  EXPECT_EQ(report->model_id, kModel);
  EXPECT_EQ(talvora_test::words_of(report->text), talvora_test::words_of(talvora_test::kJfkText)) << report->text;
  // The empty speaker arm leaves its mark as zeros and empty lists: no turns, no fused text, 0
  // speakers, 0 ms, and no speaker on any chunk.
  EXPECT_TRUE(report->turns.empty());
  EXPECT_TRUE(report->fused.empty());
  EXPECT_EQ(report->speaker_count, 0u);
  EXPECT_EQ(report->diarize_ms, 0u);
  EXPECT_GT(report->transcribe_ms, 0u);
  EXPECT_GT(report->rtf, 0.0);
  for (const auto& chunk : report->chunks) EXPECT_EQ(chunk.asr_chunk.speaker, std::nullopt);

  // No speaker arm ran: the figure is recognition's alone and never says "diarize".
  EXPECT_EQ(stages(), (std::vector<std::string>{"decode", "vad", "transcribe"}));
  // Starts at -1 so that a run without a single transcribe event fails the check below. The loop
  // keeps the value of the last event, so it is the final figure that must be 100, not merely the
  // highest.
  double last = -1.0;
  for (const Json& e : transcription_events())
    if (e.value("stage", "") == "transcribe") last = e.value("percent", -1.0);
  EXPECT_EQ(last, 100.0);
  EXPECT_TRUE(said("Transcribing without speaker labels: "));
  for (const char* line : {"pipeline start (parallel): ", "decoded ", "VAD found ", "chunker packed ",
                           "parallel arms done: diarize 0 ms, whisper ", "pipeline done (parallel): "})
    EXPECT_TRUE(said(line)) << line;
  // The hold on the engine ends with the run.
  EXPECT_EQ(ctx.stt->engine_holder(), std::nullopt);
  // Gives the next check its meaning: a hook that never ran would also leave the second counter at
  // 0.
  EXPECT_GT(decodes.load(), 0);
  EXPECT_EQ(decodes_on_a_fixed_pool.load(), 0);
}

// The runs share one fixture and one sink, so their order matters. The sink is cleared after the
// document run so that the empty stage list belongs to the cancelled run alone.
TEST_F(ParallelPath, RunsThatEndEarly) {
  const fs::path silent = dir / "silent.wav";
  // 48000 zero samples at 16000 Hz are the 3.00 s of total length that the VAD message reports
  // further down.
  seq_test::write_wav_f32(silent, std::vector<float>(16000 * 3, 0.0f), 16000);

  // A document goes the document path and never gets to the audio steps.
  jobs::QueuedJob doc = job_for(dir / "notes.txt");
  // notes.txt is never created, so the document path fails on opening it. The single "ingesting"
  // stage shows that the job went that way.
  doc.source_kind = "document";
  auto document = run_parallel_path(ctx, doc);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().text, "io: No such file or directory");
  EXPECT_EQ(stages(), std::vector<std::string>{"ingesting"});
  events->clear();

  // Cancelled before anything was decoded.
  jobs::QueuedJob cancelled = job_for(silent);
  // The token has fired before the run starts, so not even the decode stage may be announced.
  cancelled.cancel.cancel();
  auto early = run_parallel_path(ctx, cancelled);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "cancelled");
  EXPECT_TRUE(stages().empty());

  // Silence: whisper gets no chunk.
  auto quiet = run_parallel_path(ctx, job_for(silent));
  ASSERT_FALSE(quiet);
  // The model is installed here, so the error comes from the lack of speech: 0 segments are packed
  // into 0 chunks, and the run ends as a failure instead of with an empty report.
  EXPECT_EQ(quiet.error().text, "no speech detected");
  EXPECT_TRUE(said("VAD found 0 speech segments (0.00s speech / 3.00s total"));
  EXPECT_TRUE(said("chunker packed 0 VAD segments into 0 ASR chunks ("));

  // A model that is not installed fails after the VAD; the decode error text passes unchanged.
  jobs::QueuedJob medium = job_for(silent);
  // The recording is the silent one again, yet the expected error is about the model: a missing
  // model is reported ahead of "no speech detected".
  medium.model_id = "whisper-medium";
  auto missing = run_parallel_path(ctx, medium);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "whisper-medium not downloaded (expected at " +
                                 (dir.path() / "models" / "ggml-medium-q5_0.bin").string() + ")");
  auto gone = run_parallel_path(ctx, job_for(dir / "absent.wav"));
  ASSERT_FALSE(gone);
  // Only part of the text is compared, with the full message printed on failure.
  EXPECT_NE(gone.error().text.find("not found"), std::string::npos) << gone.error().text;
}

// The side-car shares the recording's folder and stem: call.wav goes with call.sysvad.json.
TEST_F(ParallelPath, ARecordingWithAMeetingSideCarGoesTheMeetingWay) {
  const fs::path media = dir / "call.wav";
  seq_test::write_wav_f32(media, std::vector<float>(1600, 0.0f), 16000);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the run looks for it.
  std::ofstream(dir / "call.sysvad.json") << "{}";
  int meetings = 0;
  // Stands in for the meeting path. It reports 42 s while the file holds 1600 / 16000 = 0.1 s, so
  // a report with 42 can only have come from here.
  ctx.paths.meeting = [&](RunContext&, jobs::QueuedJob& job, RunClock::time_point,
                          const fs::path& sidecar) -> Result<RunReport> {
    ++meetings;
    EXPECT_EQ(sidecar, dir / "call.sysvad.json");
    RunReport r;
    r.media_path = job.path;
    r.duration_s = 42.0;
    return r;
  };
  auto report = run_parallel_path(ctx, job_for(media));
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(meetings, 1);
  EXPECT_EQ(report->duration_s, 42.0);
  EXPECT_EQ(report->media_path, media.string());
  EXPECT_TRUE(report->chunks.empty());
  // No decode message means the side-car was noticed before the ordinary audio steps began.
  EXPECT_FALSE(said("decoded "));
}

}  // namespace
