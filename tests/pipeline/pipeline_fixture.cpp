#include "pipeline/pipeline_fixture.hpp"

#include <chrono>

#include "db/db_state.hpp"
#include "models/catalog.hpp"
#include "pipeline/job_run.hpp"
#include "pipeline/queue_worker.hpp"

namespace pipeline_test {

using namespace std::chrono_literals;

// Counts first, so the test's action already sees this release in the counter. The action runs on
// the caller's thread and holds that caller up until it returns.
void RecordingAfterJob::release_llm_for_transcription() {
  ++releases;
  if (on_release) on_release();
}
void RecordingAfterJob::spawn_post_transcription_embedding(const std::string&) { ++embeddings; }
void RecordingAfterJob::spawn_mp3_playback_copy(const std::string&, const std::string&) { ++playback_copies; }
void RecordingAfterJob::spawn_follow_up_hook(const std::string&) { ++follow_ups; }

pl::RunResult<pl::PathResult> FakeRecognition::run(jobs::QueuedJob& job) {
  {
    // The lock covers only the bookkeeping and the wait. It is dropped before the result callback
    // runs, so that callback may call seen() or hold() without a deadlock.
    std::unique_lock lock(mutex_);
    // A job without an id is recorded under the empty string.
    seen_.emplace_back(job.job_id.value_or(""), job.model_id);
    ++entered_;
    // Announces the entry before waiting, so wait_entered() returns while the run is still held.
    // The wait below wakes every 5 ms to look at the token, since nothing here ties a cancellation
    // to this condition variable.
    changed_.notify_all();
    while (holding_ && !job.cancel.is_cancelled()) changed_.wait_for(lock, 5ms);
  }
  // Cancellation wins over the result callback, also when it arrived during the hold.
  if (job.cancel.is_cancelled()) return tl::err("cancelled");
  if (result) return result(job);
  pl::PathResult out;
  // The segment spans its timed words, from 0.1 to 0.9. Only two of the nine words in the text are
  // timed, and the second has no confidence, so both forms reach the database code.
  out.segments.push_back(db::Segment{.speaker_key = "SPEAKER_00",
                                     .text = "ask not what your country can do for you",
                                     .words = {{.word = "ask", .start = 0.1, .end = 0.3, .confidence = 0.9},
                                               {.word = "you", .start = 0.7, .end = 0.9}},
                                     .source = "mixed",
                                     .start_seconds = 0.1,
                                     .end_seconds = 0.9});
  out.speakers = {"SPEAKER_00"};
  out.language = "en";
  return out;
}

void FakeRecognition::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

// notify_all is needed because held runs and wait_entered() share one condition variable; a single
// wake-up could go to the wrong waiter.
void FakeRecognition::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

// The count is never reset: after one finished run, waiting for the next needs n = 2. A run that
// entered before the call is counted as well.
bool FakeRecognition::wait_entered(int n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 60s, [&] { return entered_ >= n; });
}

std::vector<std::pair<std::string, std::string>> FakeRecognition::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void PipelineApp::SetUp() {
  models_ = dir_.path() / "models";
  std::filesystem::create_directories(models_);
  // Set before start_app so the application finds the test's models folder from its first lookup.
  env_.set("TALVORA_MODELS_DIR", models_.string());
  media_ = talvora_test::deps_dir() / "samples" / "jfk.wav";
  // On failure ASSERT_TRUE leaves SetUp at once with ctx_ unfilled. Background tasks stay off, and
  // the test decides when its own worker starts.
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .keep_awake = keep_awake_, .start_background_tasks = false}));

  auto& s = state();
  ctx_.events = s.events;
  ctx_.stt = s.stt;
  ctx_.vad = s.vad;
  ctx_.db = s.db;
  ctx_.settings = s.settings;
  ctx_.data_dir = s.data_dir;
  ctx_.queue = s.queue;
  ctx_.gate = s.compute_gate;
  ctx_.meeting_notifications = s.meeting_notifications;
  ctx_.notifier = notifier_;
  ctx_.after_job = after_;
  // Read anew on each call, so a test can change the available memory while the worker runs. It
  // starts at 0.
  ctx_.available_memory_mib = [this] { return available_mib_.load(); };
  // Ignores the path and gives 16000 samples of 0.1, in step with the stated 1.0 s and peak of
  // 0.1.
  ctx_.paths.decode = [](const std::filesystem::path&,
                         const tl::util::runtime::CancellationToken& cancel) -> tl::Result<pl::DecodedAudio> {
    if (cancel.is_cancelled()) return tl::err("cancelled");
    return pl::DecodedAudio{.samples = std::vector<float>(16000, 0.1f), .duration_s = 1.0, .peak_abs = 0.1f,
                            .decode_ms = 3};
  };
  ctx_.paths.sequential = [this](pl::RunContext&, const std::vector<float>&, double, jobs::QueuedJob& job,
                                 std::string_view, bool) { return recognition_.run(job); };
  // Returns the segments as they came, so stored text can be compared with what recognition gave.
  ctx_.paths.reflow = [](std::vector<db::Segment> segments, jobs::ParagraphStyle) { return segments; };
}

// Assigning to a std::thread that is still joinable ends the process, so start only one worker at
// a time. stop_ is not renewed: a worker started after stop_worker() gets a token that has already
// fired.
void PipelineApp::start_worker() {
  worker_ = std::thread([this] { pl::run_queue_worker(ctx_, keep_awake_.get(), stop_); });
}

// The joinable check lets a test stop the worker itself, or never start one, before TearDown calls
// this again.
void PipelineApp::stop_worker() {
  stop_.cancel();
  if (worker_.joinable()) worker_.join();
}

// The order matters: a held run would keep the worker inside recognition and block the join, and
// the worker must be gone before the base class takes down the application whose state it shares.
void PipelineApp::TearDown() {
  recognition_.release();
  stop_worker();
  CommandHarness::TearDown();
}

std::string PipelineApp::enqueue(const Json& extra) {
  // The fixture's recognition stands in for the sequential path's; a test asks for the parallel one.
  Json request = {{"path", media_.string()}, {"parallel", false}};
  // Extra fields replace defaults with the same key, so {"parallel", true} turns the parallel path
  // back on.
  for (const auto& [k, v] : extra.items()) request[k] = v;
  const Json id = ok("enqueue_job", {{"request", request}});
  return id.is_string() ? id.get<std::string>() : std::string();
}

std::vector<Json> PipelineApp::events_of(const std::string& job_id) {
  std::vector<Json> out;
  for (const auto& e : app_->events().events()) {
    if (e.name != "transcription-event") continue;
    Json payload = Json::parse(e.payload_json);
    if (payload.value("job_id", "") == job_id) out.push_back(std::move(payload));
  }
  return out;
}

Json PipelineApp::wait_final(const std::string& job_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Goes through the whole event list on each pass, so a final event sent before the call is
    // found too.
    for (const auto& e : events_of(job_id)) {
      const std::string kind = e.value("event", "");
      if (kind == "done" || kind == "error" || kind == "cancelled") return e;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no final event for " << job_id;
  return Json();
}

// Gives the first column of the first row as text: 3 becomes "3", a null becomes "NULL", and an
// empty result becomes "<no row>". A failing query fails the test and gives an empty string.
std::string PipelineApp::text(std::string_view sql) {
  auto r = state().db->with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return std::string("<no row>");
    if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
    auto v = TRY(st.get<std::optional<std::string>>(0));
    return v.value_or("NULL");
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::string();
}

void PipelineApp::install_model(std::string_view model_id) {
  for (const auto* entry : tl::models::model_files(model_id)) {
    // A whisper file needs a header that fits its name to count as installed.
    const bool whisper = entry->id.starts_with("whisper-");
    talvora_test::write_file(models_ / std::string(entry->filename),
                             whisper ? talvora_test::whisper_header_for(entry->id) : std::string("weights"));
  }
}

}  // namespace pipeline_test
