// Queued parallel jobs through the worker, the job run and the real steps: real speech with the
// speaker arm off, and a two-voice dialogue diarized beside recognition with the generated
// diarization models.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <set>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/diarization/backend.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/vad.hpp"
#include "util/panic.hpp"
#include "util/runtime/compute_thread.hpp"
#include "pipeline_fixture.hpp"
#include "seq_audio.hpp"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ParallelJob : public PipelineApp {
 protected:
  void SetUp() override {
    PipelineApp::SetUp();
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", models_ / "ggml-small-q5_1.bin");
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                       models_ / std::string(pl::kVadModelFile));
    ctx_.paths = pl::real_pipeline_paths();
  }

  std::string one(const std::string& sql) { return text(sql); }
  // A parallel job with its row, queued as enqueue_job would queue it but with a small thread count:
  // a busy machine runs more decode threads than cores slowly.
  std::string push_parallel(const fs::path& media, bool diarize, std::uint32_t threads) {
    const std::string id = "par-" + std::to_string(++pushed_);
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at, source_kind) VALUES ('" + id + "', 'media', '" + media.string() + "', 'en', " +
         (diarize ? "1" : "0") + ", 2, 'whisper-small', 'queued', 1, 1, 'audio')");
    jobs::QueuedJob job;
    job.job_id = id;
    job.path = media.string();
    job.model_id = "whisper-small";
    job.source_kind = "audio";
    job.language = "en";
    job.whisper_threads = threads;
    job.diarization = diarize;
    job.max_speakers = 2;
    job.parallel = true;
    state().queue->push(std::move(job));
    return id;
  }
  int pushed_ = 0;
  // wait_final with room for a slow machine: recognition and diarization of a longer recording.
  Json wait_end(const std::string& job_id, std::chrono::seconds timeout = 480s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events_of(job_id)) {
        const std::string kind = e.value("event", "");
        if (kind == "done" || kind == "error" || kind == "cancelled") return e;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no final event for " << job_id;
    return Json();
  }
};

TEST_F(ParallelJob, EndsDoneWithTheTranscriptStoredAndNoSpeakerArm) {
  start_worker();
  const std::string id = push_parallel(media_, false, 2);
  const Json final = wait_end(id);
  ASSERT_EQ(final.value("event", ""), "done") << final.dump();

  const std::string where = " WHERE job_id = '" + id + "'";
  EXPECT_EQ(one("SELECT status FROM jobs WHERE id = '" + id + "'"), "done");
  EXPECT_EQ(one("SELECT detected_language FROM jobs WHERE id = '" + id + "'"), "en");
  EXPECT_NE(one("SELECT pipeline_profile_json FROM jobs WHERE id = '" + id + "'").find("\"parallel\":true"),
            std::string::npos);
  const std::string stored =
      one("SELECT group_concat(text, ' ') FROM (SELECT text FROM segments" + where + " ORDER BY position)");
  EXPECT_EQ(talvora_test::words_of(stored), talvora_test::words_of(talvora_test::kJfkText)) << stored;
  EXPECT_EQ(one("SELECT group_concat(DISTINCT speaker_key) FROM segments" + where), "SPEAKER_??");
  EXPECT_EQ(one("SELECT group_concat(speaker_key || '=' || display_name) FROM speakers" + where),
            "SPEAKER_?\?=Speaker 1");

  bool arms_line = false;
  for (const Json& e : events_of(id)) {
    EXPECT_NE(e.value("stage", ""), "diarize") << e.dump();
    arms_line = arms_line || e.value("message", "").starts_with("parallel arms done: diarize 0 ms");
  }
  EXPECT_TRUE(arms_line);
  EXPECT_EQ(after_->releases.load(), 1);
  EXPECT_TRUE(recognition_.seen().empty());  // the fixture's sequential step was never reached
}

// Whether a report came from a thread that runs whisper's decodes: the compute thread, or one of the
// threads windows heard side by side are heard on.
bool whispers_own(std::string_view thread_name) {
  return thread_name == talvora_offline_lib::util::runtime::kComputeThreadName ||
         thread_name == talvora_offline_lib::pipeline::kWindowThreadName;
}

// Passes every event on and notes, for each progress event, when and on which thread it was sent.
// Notes each progress report with its time and thread. The first report of each of the two arms'
// threads waits (up to two minutes) until the other arm's thread has reported too: run one after
// the other, the arms never get there and the wait runs out; run side by side, each arm's first
// report comes before the other's last whatever the scheduler does.
class TimedSink final : public tl::app::EventSink {
 public:
  explicit TimedSink(std::shared_ptr<tl::app::EventSink> next) : next_(std::move(next)) {}
  struct Sent {
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
    std::string thread_name;
    std::string stage;
    double percent;
  };
  void emit(std::string_view name, const Json& payload) override {
    if (payload.value("event", "") == "progress") {
      std::unique_lock lock(mutex_);
      const std::string stage = payload.value("stage", "");
      const std::string thread_name(tl::util::current_thread_name());
      sent_.push_back({std::chrono::steady_clock::now(), std::this_thread::get_id(), thread_name, stage,
                       payload.value("percent", -1.0)});
      const bool arm = (stage == "transcribe" || stage == "diarize") && !whispers_own(thread_name);
      if (arm && arm_threads_.insert(std::this_thread::get_id()).second) {
        both_.notify_all();
        if (!both_.wait_for(lock, std::chrono::minutes(2), [&] { return arm_threads_.size() >= 2; }))
          waited_out_ = true;
      }
    }
    next_->emit(name, payload);
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool waited_out() {
    std::lock_guard lock(mutex_);
    return waited_out_;
  }

 private:
  std::shared_ptr<tl::app::EventSink> next_;
  std::mutex mutex_;
  std::condition_variable both_;
  std::set<std::thread::id> arm_threads_;
  bool waited_out_ = false;
  std::vector<Sent> sent_;
};

// Two clearly different synthetic voices taking turns, ~40 s, as one 16 kHz mono WAV.
fs::path make_dialogue(const fs::path& dir) {
  const std::vector<std::string> lines{
      "Good morning, thank you for joining the planning call today.",
      "Happy to be here. I have the numbers from last quarter ready to share.",
      "Great. Let us start with the shipping delays in the northern region.",
      "The delays came from the warehouse move, and they are mostly resolved now.",
      "Good to hear. What do you expect for the second half of the year?",
      "We expect steady growth, perhaps ten percent, if the new routes open on time.",
      "Then we should review the route plan again before the end of the month.",
      "Agreed. I will send the updated plan to everyone by Friday afternoon.",
  };
  std::vector<std::string> sox{"sox"};
  const fs::path pause = dir / "pause.wav";
  if (!seq_test::run_tool({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", pause.string(), "trim", "0", "0.6"}))
    return {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const fs::path part = dir / ("turn" + std::to_string(i) + ".wav");
    const bool first = i % 2 == 0;
    if (!seq_test::run_tool({"espeak-ng", "-v", first ? "en-us+m3" : "en-gb+f4", "-p", first ? "25" : "80", "-s",
                             first ? "140" : "175", "-w", part.string(), lines[i]}))
      return {};
    // Both voices at the same rate, so sox can join them.
    const fs::path same = dir / ("turn" + std::to_string(i) + "-22k.wav");
    if (!seq_test::run_tool({"sox", part.string(), "-r", "22050", "-c", "1", "-b", "16", same.string()})) return {};
    sox.push_back(same.string());
    sox.push_back(pause.string());
  }
  const fs::path out = dir / "dialogue.wav";
  sox.insert(sox.end(), {out.string(), "rate", "16000"});
  if (!seq_test::run_tool(sox)) return {};
  return out;
}

TEST_F(ParallelJob, TwoVoicesAreDiarizedWhileTheyAreRecognised) {
  if (!seq_test::have_tool("espeak-ng") || !seq_test::have_tool("sox")) GTEST_FAIL() << "espeak-ng and sox are needed";
  // A random-weight Sortformer model made by the generator in tools/, under the catalog's file names
  // (model and weights part); without the generator the test cannot diarize.
  const fs::path generator = fs::path(TALVORA_SOURCE_DIR) / "tools" / "gen_sortformer.py";
  if (!fs::exists(generator)) GTEST_SKIP() << "no Sortformer model generator at " << generator;
  ASSERT_TRUE(seq_test::run_tool({"/usr/bin/python3", generator.string(),
                                  (models_ / "nemotron3-diar-int8.onnx").string(), "--layers", "2", "--ffn", "512",
                                  "--external-data"}))
      << "gen_sortformer.py failed";

  const fs::path media = make_dialogue(dir_.path());
  ASSERT_FALSE(media.empty()) << "could not synthesise the dialogue";
  if (!ctx_.diarizer) ctx_.diarizer = std::make_shared<pl::diarization::DiarizerSlot>();
  auto timed = std::make_shared<TimedSink>(ctx_.events);
  ctx_.events = timed;
  start_worker();
  const std::string id = push_parallel(media, true, 3);
  const Json final = wait_end(id);
  ASSERT_EQ(final.value("event", ""), "done") << final.dump();
  for (const Json& e : events_of(id))
    ASSERT_FALSE(e.value("message", "").starts_with("Transcribing without speaker labels"))
        << "no diarizer was selected: " << e.dump();

  // Recognition and diarization each report from their own thread, and both are in flight at once:
  // the arm that reported first was held at that report until the other arm reported too (a held
  // arm's first report may be its last from that thread, so the order of the reports themselves
  // proves nothing more). Whisper's own reports come from the threads that run its decodes (the
  // compute thread, and a thread for each window heard side by side) and are left out here.
  std::set<std::thread::id> arms;
  for (const auto& s : timed->sent()) {
    if (s.stage != "transcribe" && s.stage != "diarize") continue;
    if (whispers_own(s.thread_name)) continue;
    arms.insert(s.thread);
  }
  ASSERT_EQ(arms.size(), 2u) << "progress came from " << arms.size() << " threads";
  EXPECT_FALSE(timed->waited_out()) << "an arm's first report waited for the other arm in vain";
  // The combined figure ends at 100 once both arms are through.
  const auto sent = timed->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().stage, "transcribe");
  EXPECT_EQ(sent.back().percent, 100.0);

  static const std::regex kArms(R"(parallel arms done: diarize (\d+) ms, whisper (\d+) ms .* \((\d+\.\d+)s overlap\))");
  bool arms_line = false;
  for (const Json& e : events_of(id)) {
    std::smatch m;
    const std::string message = e.value("message", "");
    if (!std::regex_match(message, m, kArms)) continue;
    arms_line = true;
    EXPECT_GT(std::stoull(m[1]), 0u) << message;
    EXPECT_GT(std::stod(m[3]), 0.0) << message;
  }
  EXPECT_TRUE(arms_line);

  // Every segment has a key, every key has a speaker row, and numbered keys have numbered names.
  const std::string where = " WHERE job_id = '" + id + "'";
  EXPECT_EQ(one("SELECT count(*) FROM segments" + where + " AND speaker_key = ''"), "0");
  EXPECT_NE(one("SELECT count(*) FROM segments" + where), "0");
  EXPECT_EQ(one("SELECT count(*) FROM segments s" + where +
                " AND NOT EXISTS (SELECT 1 FROM speakers p WHERE p.job_id = s.job_id AND p.speaker_key = s.speaker_key)"),
            "0");
  const std::string rows =
      one("SELECT group_concat(speaker_key || '=' || display_name, ',') FROM (SELECT * FROM speakers" + where +
          " ORDER BY speaker_key)");
  static const std::regex kRow(R"(SPEAKER_(\d{2,})=Speaker (\d+))");
  int numbered = 0;
  std::stringstream list(rows);
  for (std::string row; std::getline(list, row, ',');) {
    std::smatch m;
    if (row == "SPEAKER_?\?=Speaker 1") continue;
    ASSERT_TRUE(std::regex_match(row, m, kRow)) << rows;
    EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) + 1) << row;
    ++numbered;
  }
  EXPECT_GE(numbered, 1) << rows;
  const std::string used = one("SELECT group_concat(DISTINCT speaker_key) FROM segments" + where);
  EXPECT_NE(used.find("SPEAKER_0"), std::string::npos) << used;
}

}  // namespace
}  // namespace pipeline_test
