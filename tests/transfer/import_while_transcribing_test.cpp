// A bundle of 75 projects imported while a transcription runs, with the embedding model in place:
// each imported job's indexing waits for the compute permit the transcription holds. They wait as
// one, so the library keeps answering, the transcription is stored with its segments, and every
// project is indexed once the permit comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "pipeline/vad.hpp"
#include "search/index_queue.hpp"
#include "search/indexer.hpp"
#include "support/app_harness.hpp"
#include "support/dispatched_answers.hpp"
#include "support/env_guard.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "transfer/transfer_support.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace tl = talvora_offline_lib;
using Json = nlohmann::ordered_json;

using TableAnswers = talvora_test::DispatchedAnswers;

// Each test gets its own temporary directory. SetUp fills a models folder there and starts the
// application on it, long_speech() and bundle_of() make the two inputs, and saw() and text() read
// back what happened through the event log and the database. The test needs a transcription that
// is still running when the import starts, hence the real model files and real speech.
class ImportWhileTranscribing : public talvora_test::CommandHarness {
 protected:
  // The models folder and the variable naming it are in place before start_app(), so the
  // application already finds its models as it starts. The models are linked instead of copied,
  // which keeps large weight files out of the temporary directory.
  void SetUp() override {
    const fs::path models = dir_.path() / "models";
    fs::create_directories(models);
    env_.set("TALVORA_MODELS_DIR", models.string());
    const fs::path deps = talvora_test::deps_dir();
    fs::create_symlink(deps / "models" / "ggml-base.en.bin", models / "ggml-small-q5_1.bin");
    fs::create_symlink(deps / "models" / "silero_vad_v5.onnx", models / std::string(tl::pipeline::kVadModelFile));
    for (const char* f : {"bge-m3-int8.onnx", "bge-m3-tokenizer.json"})
      fs::create_symlink(talvora_test::test_models_dir() / "bge-m3" / f, models / f);
    // A fatal failure in SetUp keeps the test body from running, so the body can use app_ without
    // checking it.
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data"}));
  }

  // Real speech long enough to be still running while the bundle comes in: the jfk sample four times.
  fs::path long_speech() {
    const fs::path out = dir_.path() / "speech.wav";
    tl::util::ProcessCommand cmd{.program = "ffmpeg"};
    // The loop count says how often the input is repeated after its first pass, so 3 gives four
    // passes. It is an input option and has to stand before -i. With "-c copy" the samples are
    // taken over without encoding them again.
    cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-stream_loop", "3", "-i",
                (talvora_test::deps_dir() / "samples" / "jfk.wav").string(), "-c", "copy", out.string()};
    auto ran = tl::util::run(cmd, {.capture_stderr = true});
    // An ASSERT cannot be used in a function that returns a value, so a failed ffmpeg run is
    // recorded here and the path is returned all the same.
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_data : ran.error());
    return out;
  }

  // A bundle of `n` small projects of one segment each.
  fs::path bundle_of(int n) {
    const fs::path bundle = dir_.path() / "many.talvora";
    // The script receives the bundle path as its first argument and the count as its second. Ids
    // are padded to two digits, so 75 projects run from project-00 to project-74, and the test
    // below relies on project-00 being there.
    transfer_test::python(R"(
import sys, zipfile, json
n = int(sys.argv[2])
ids = ["project-%02d" % i for i in range(n)]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in ids:
        z.writestr("projects/%s/project.json" % i, json.dumps({
            "job_id": i, "job": {"name": "Talk " + i},
            "speakers": [{"speaker_key": "S1", "display_name": "Ann"}],
            "segments": [{"id": 1, "position": 0, "start_seconds": 0, "end_seconds": 2, "speaker_key": "S1",
                          "text": "We talked about the plan for " + i}]}))
    z.writestr("manifest.json", json.dumps({"format": "talvora-project-bundle", "format_version": 1,
        "projects": [{"job_id": i, "name": "Talk " + i, "project_path": "projects/%s/project.json" % i,
                      "segment_count": 1} for i in ids]}))
)",
                          {bundle.string(), std::to_string(n)});
    return bundle;
  }

  // Looks through the events recorded so far. An empty stage matches any stage. The job id has to
  // be compared because an import sends its progress under the same event name as the
  // transcription.
  bool saw(const std::string& job_id, const std::string& event, const std::string& stage = "") {
    for (const auto& e : app_->events().events()) {
      if (e.name != "transcription-event") continue;
      const Json p = Json::parse(e.payload_json);
      if (p.value("job_id", "") == job_id && p.value("event", "") == event &&
          (stage.empty() || p.value("stage", "") == stage))
        return true;
    }
    return false;
  }

  // Returns the first column of the first row. "NO ROW" tells an empty result from an empty text,
  // and a database error fails the test and gives "".
  std::string text(const std::string& sql) {
    auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Result<std::string> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return std::string("NO ROW");
      return TRY(st.get<std::string>(0));
    });
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }

  // A member and not a local of SetUp, so that the setting lasts for the whole test.
  talvora_test::EnvGuard env_;
};

TEST_F(ImportWhileTranscribing, TheLibraryAnswersAndTheTranscriptIsStored) {
  constexpr int kProjects = 75;  // more than the blocking pool's 64 threads
  // The bundle is built before the job is queued, so that packing it takes no time from the
  // running transcription.
  const fs::path bundle = bundle_of(kProjects);
  // The only speech model installed is "whisper-small", whose file holds the real base.en weights.
  const Json id = ok("enqueue_job", {{"request", {{"path", long_speech().string()}, {"parallel", false}}}});
  ASSERT_TRUE(id.is_string()) << id.dump();
  const std::string job = id;
  // "done" ends the wait too. A transcription that was over too soon is then reported at once by
  // the next check, not after a timeout.
  ASSERT_TRUE(talvora_test::eventually([&] { return saw(job, "progress", "transcribe") || saw(job, "done"); }));
  ASSERT_FALSE(saw(job, "done")) << "the transcription ended before the import began";

  const Json results = ok("import_ostrel_bundle", {{"request", {{"path", bundle.string()}}}})["results"];
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kProjects)) << results.dump();
  // The id is cast because text() reads a string; it is turned back into a number for the edit
  // below.
  const std::string segment = text("SELECT CAST(id AS TEXT) FROM segments WHERE job_id = 'project-00'");

  // Asked again and again while the transcription runs and the imported jobs wait to be indexed.
  int round = 0;
  // Runs at least one round and at most 20, and stops as soon as the job has ended either way.
  do {
    SCOPED_TRACE(round);
    TableAnswers answers;
    answers.invoke(app_->state(), "list_jobs", "list_jobs", Json::object());
    answers.invoke(app_->state(), "get_job", "get_job", {{"jobId", "project-00"}});
    // The round number doubles as the expected edit version: the imported segment starts at 0 and
    // each accepted edit raises it by one, so round 3 must find version 3. One lost edit would
    // make the following rounds fail.
    answers.invoke(app_->state(), "update_segment", "update_segment",
                   {{"request",
                     {{"job_id", "project-00"},
                      {"segment_id", std::stoll(segment)},
                      {"text", "We talked about the plan, round " + std::to_string(round)},
                      {"words_json", "[]"},
                      {"expected_edit_version", round}}}});
    for (const char* label : {"list_jobs", "get_job", "update_segment"}) {
      // Two different failures are told apart: no answer within the wait, which ends the test, and
      // an answer that is an error, which is recorded while the loop goes on.
      const auto answer = answers.wait(label);
      ASSERT_TRUE(answer.has_value()) << label << " did not answer while the transcription ran";
      EXPECT_TRUE(answer->has_value()) << label << ": " << talvora_test::answer_text(*answer);
    }
    ++round;
  } while (!saw(job, "done") && !saw(job, "error") && round < 20);

  // An "error" event also ends this wait, so a failed transcription shows up in the status check
  // and not after ten minutes.
  ASSERT_TRUE(talvora_test::eventually([&] { return saw(job, "done") || saw(job, "error"); },
                                       std::chrono::minutes(10)));
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + job + "'"), "done");
  // The inner query sorts the segments before they are joined, so the text reads in spoken order.
  // One word of the speech is enough to show that real recognised text was stored.
  const std::string stored =
      text("SELECT group_concat(text, ' ') FROM (SELECT text FROM segments WHERE job_id = '" + job + "' ORDER BY position)");
  EXPECT_NE(stored.find("country"), std::string::npos) << stored;

  // Every imported project, and the transcript, is indexed in the end.
  ASSERT_TRUE(app_->state().index_queue->wait_idle(tl::util::runtime::deadline_in(std::chrono::minutes(10))));
  const auto dirty = app_->state().db->with([](tl::db::Conn& c) { return tl::search::count_dirty_segments(c, std::nullopt); });
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(*dirty, 0);
}

}  // namespace
