// The segment indexer over a real library database, with an embedder whose vectors the test chooses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <future>
#include <thread>

#include "app/event_sink.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "jobs/queue.hpp"
#include "search/commands.hpp"
#include "search/index_queue.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "support/env_guard.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace search = talvora_offline_lib::search;
namespace emb = talvora_offline_lib::embeddings;
using talvora_offline_lib::app::RecordingEventSink;
using Json = nlohmann::json;

class Indexer : public ::testing::Test {
 protected:
  talvora_test::EnvGuard env_{"TALVORA_MODELS_DIR", std::nullopt};
  Indexer() {
    ctx_.db = db_.state;
    ctx_.embed = std::make_shared<emb::EmbedState>();
    ctx_.embed->set_opener([this](const auto&, const auto&) -> talvora_offline_lib::Result<emb::EmbedderHandle> {
      ++loads_;
      return emb::EmbedderHandle(embedder_);
    });
    talvora_test::link_test_model(db_.dir.path());
    ctx_.load.app_data_dir = db_.dir.path();
    ctx_.events = events_;
    ctx_.gate = std::make_shared<talvora_offline_lib::compute::ComputeGate>();
    ctx_.pending = queue_;
  }

  std::int64_t dirty(std::optional<std::string> job = std::nullopt) {
    auto n = db_.state->with([&](talvora_offline_lib::db::Conn& c) { return search::count_dirty_segments(c, job); });
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  // The percentages of the progress events of one stage, in order.
  std::vector<double> progress(const std::string& stage) {
    std::vector<double> out;
    for (const auto& e : events_->events()) {
      const Json p = Json::parse(e.payload_json);
      if (p.value("event", "") == "progress" && p.value("stage", "") == stage) out.push_back(p["percent"]);
    }
    return out;
  }

  talvora_test::LibraryDb db_;
  std::shared_ptr<talvora_test::ScriptedEmbedder> embedder_ = std::make_shared<talvora_test::ScriptedEmbedder>();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  search::IndexContext ctx_;
  int loads_ = 0;
  // Last, so that its thread has ended before the rest of the fixture goes.
  std::shared_ptr<search::IndexQueue> queue_ = std::make_shared<search::IndexQueue>();
};

TEST_F(Indexer, OneJobInBatchesOf32WithProgress) {
  db_.job("j1", "Job one");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(db_.segment("j1", "segment number " + std::to_string(i)));
  embedder_->set("segment number 32", talvora_test::axis_vector({{7, 1.0F}}));
  EXPECT_EQ(dirty("j1"), 33);

  auto stats = search::index_job_embeddings(ctx_, "j1");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->jobs_visited, 1U);
  EXPECT_EQ(stats->segments_indexed, 33U);
  EXPECT_FALSE(stats->skipped_already_fresh);
  EXPECT_EQ(embedder_->calls.load(), 2);
  const auto p = progress("embed");
  ASSERT_EQ(p.size(), 4U);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_NEAR(p[1], 96.9696, 1e-3);
  EXPECT_EQ(p[2], 100.0);
  EXPECT_EQ(p[3], 100.0);
  EXPECT_EQ(dirty(), 0);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments"), 33);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM job_embedding_status WHERE job_id = 'j1' AND last_indexed_at > 0"), 1);
  // The stored blob is the encoder's floats as they were.
  auto blob = db_.state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Result<talvora_offline_lib::db::Blob> {
    auto st = TRY(c.prepare("SELECT embedding FROM vec_segments WHERE rowid = ?1"));
    TRY(st.bind(1, ids.back()));
    TRY(st.step());
    return st.get<talvora_offline_lib::db::Blob>(0);
  });
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_EQ(blob->size(), 4096U);
  float axis7 = 0;
  std::memcpy(&axis7, blob->data() + 7 * 4, 4);
  EXPECT_EQ(axis7, 1.0F);

  auto again = search::index_job_embeddings(ctx_, "j1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped_already_fresh);
  EXPECT_EQ(again->segments_indexed, 0U);
}

// What makes a segment dirty: edits, another model version, a hash of the wrong length; renaming a
// speaker or moving the job does not.
TEST_F(Indexer, FreshnessRule) {
  db_.folder("f1", "Folder");
  db_.job("j1", "Job one");
  db_.speaker("j1", "S1", "Anna");
  const auto a = db_.segment("j1", "first segment text");
  const auto b = db_.segment("j1", "second segment text");
  const auto c = db_.segment("j1", "third segment text");
  db_.segment("j1", "");  // empty texts are indexed like any other
  ASSERT_TRUE(search::index_job_embeddings(ctx_, "j1"));
  ASSERT_EQ(dirty(), 0);

  db_.exec("UPDATE speakers SET display_name = 'Anna Berg'");
  db_.exec("UPDATE jobs SET folder_id = 'f1'");
  EXPECT_EQ(dirty(), 0);

  db_.exec("UPDATE segments SET text = 'first segment, edited' WHERE id = ?1", a);
  db_.exec("UPDATE segment_embedding_meta SET model_version = 'bge-m3.int8.v0' WHERE segment_id = ?1", b);
  db_.exec("UPDATE segment_embedding_meta SET text_hash = substr(text_hash, 1, 31) WHERE segment_id = ?1", c);
  EXPECT_EQ(dirty(), 3);
  auto scan = db_.state->with([](talvora_offline_lib::db::Conn& conn) { return search::scan_dirty_segments(conn, "j1"); });
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->size(), 3U);
  EXPECT_EQ((*scan)[0].segment_id, a);
  EXPECT_EQ((*scan)[0].text, "first segment, edited");
}

TEST_F(Indexer, LibraryPassJobByJob) {
  for (const char* j : {"b-job", "a-job", "c-job"}) {
    db_.job(j, j);
    db_.segment(j, std::string("words of ") + j);
  }
  auto stats = search::embed_library(ctx_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->jobs_visited, 3U);
  EXPECT_EQ(stats->segments_indexed, 3U);
  const auto p = progress("embed_library");
  ASSERT_EQ(p.size(), 4U);
  EXPECT_NEAR(p[1], 33.333, 1e-2);
  EXPECT_NEAR(p[2], 66.666, 1e-2);
  EXPECT_EQ(p[3], 100.0);
  EXPECT_EQ(loads_, 1);

  // A fresh library: nothing to do, nothing loaded, no event.
  search::IndexContext fresh_ctx = ctx_;
  fresh_ctx.embed = std::make_shared<emb::EmbedState>();
  const std::size_t before = events_->events().size();
  auto again = search::embed_library(fresh_ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped_already_fresh);
  EXPECT_EQ(again->jobs_visited, 0U);
  EXPECT_EQ(fresh_ctx.embed->current(), nullptr);
  EXPECT_EQ(events_->events().size(), before);
}

// A job deleted while a library pass runs is passed over; the other jobs are still indexed.
TEST_F(Indexer, JobDeletedDuringLibraryPassIsSkipped) {
  for (const char* j : {"j1", "j2", "j3"}) {
    db_.job(j, j);
    db_.segment(j, std::string("text of ") + j);
    db_.segment(j, std::string("more text of ") + j);
  }
  embedder_->on_encode = [this] {
    if (embedder_->calls.load() == 1) {
      // While the first job encodes, the user deletes the second one and re-transcribes the first.
      db_.exec("DELETE FROM jobs WHERE id = 'j2'");
      db_.exec("DELETE FROM segments WHERE job_id = 'j1'");
    }
  };
  auto stats = search::embed_library(ctx_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(dirty(), 0);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM segment_embedding_meta"), 2);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments"), 2);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM job_embedding_status WHERE job_id = 'j3'"), 1);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM job_embedding_status WHERE job_id = 'j2'"), 0);
}

TEST_F(Indexer, Errors) {
  // A job id with no jobs row: nothing to scan, the status row fails on the foreign key.
  auto missing = search::index_job_embeddings(ctx_, "no-such-job");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("mark job indexed: ")) << missing.error();

  // An encoder that returns the wrong number of floats writes nothing.
  class Short final : public emb::Embedder {
   public:
    talvora_offline_lib::Result<std::vector<float>> encode(const std::vector<std::string>&) const override {
      return std::vector<float>(10, 0.0F);
    }
  };
  db_.job("j1", "Job");
  db_.segment("j1", "some text here");
  db_.segment("j1", "other text here");
  search::IndexContext bad = ctx_;
  bad.embed = std::make_shared<emb::EmbedState>();
  bad.embed->store(std::make_shared<Short>());
  auto r = search::index_job_embeddings(bad, "j1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "encoder returned 10 floats, expected 2048 (batch_n=2 * dim=1024)");
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments"), 0);

  std::vector<search::DirtySegment> one{{1, "j1", "x"}};
  search::IndexContext unloaded = ctx_;
  unloaded.embed = std::make_shared<emb::EmbedState>();
  auto nl = search::encode_and_check_batch(unloaded, one);
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error(), "e5 session not loaded");
}

// Indexing gives way to waiting transcriptions: the permit is taken only once the queue is empty.
TEST_F(Indexer, PermitWaitsForTheJobQueue) {
  ctx_.queue = std::make_shared<talvora_offline_lib::jobs::JobQueue>();
  talvora_offline_lib::jobs::QueuedJob queued;
  queued.job_id = "waiting";
  ctx_.queue->push(queued);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto permit = search::embed_with_compute_permit(ctx_);
    got = permit && permit->holds();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(ctx_.queue->take_next());
  t.join();
  EXPECT_TRUE(got.load());
}

// A library pass that waits for the compute permit (held by a transcription, or given way to a
// transcription that waits in the queue) ends at its deadline as it ends at its token, and indexes
// nothing.
TEST_F(Indexer, ALibraryPassWaitingForThePermitEndsAtItsTokenOrDeadline) {
  namespace rt = talvora_offline_lib::util::runtime;
  db_.job("j1", "Job");
  db_.segment("j1", "some text here");
  for (const bool queued : {false, true}) {
    for (const bool by_deadline : {false, true}) {
      SCOPED_TRACE(std::string(queued ? "a transcription waits in the queue" : "a transcription holds the permit") +
                   (by_deadline ? ", ended by the deadline" : ", ended by the token"));
      search::IndexContext ctx = ctx_;
      ctx.queue = std::make_shared<talvora_offline_lib::jobs::JobQueue>();
      std::optional<rt::SemaphorePermit> held;
      if (queued) {
        talvora_offline_lib::jobs::QueuedJob waiting;
        waiting.job_id = "waiting";
        ctx.queue->push(waiting);
      } else {
        held = ctx.gate->try_acquire();
        ASSERT_TRUE(held);
      }
      const rt::CancellationToken cancel;
      ctx.cancel = cancel;
      if (by_deadline) ctx.deadline = rt::deadline_in(std::chrono::milliseconds(50));
      auto pass = std::async(std::launch::async, [&] { return search::embed_library(ctx); });
      if (!by_deadline) {
        if (!queued) {
          ASSERT_TRUE(talvora_test::eventually([&] { return ctx.gate->waiting() == 1; }));
        }
        cancel.cancel();
      }
      const bool ended = pass.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      cancel.cancel();
      if (!ended) {  // let the pass go, so that the test can end
        (void)ctx.queue->take_next();
        held.reset();
      }
      ASSERT_TRUE(ended) << "the pass still waits for the permit";
      const auto r = pass.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), by_deadline ? "compute permit: timed out" : "cancelled");
      EXPECT_EQ(dirty(), 1);
    }
  }
}

// More jobs to index than the blocking pool has threads, while a transcription holds the permit:
// they queue behind one waiter, so the holder still finds a blocking-pool thread to record its
// result, and every job is indexed once the permit comes back.
TEST_F(Indexer, JobsWaitingForThePermitAreOneWaiterAndLeaveTheBlockingPoolToItsHolder) {
  constexpr int kJobs = 80;  // the blocking pool has at most 64 threads
  auto held = ctx_.gate->try_acquire();  // the running transcription
  ASSERT_TRUE(held);
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "job" + std::to_string(i);
    db_.job(id, id);
    db_.segment(id, "the words of " + id);
    search::spawn_post_transcription_embedding(ctx_, id);
  }
  ASSERT_TRUE(talvora_test::eventually([&] { return ctx_.gate->waiting() == 1; }));

  auto recorded = std::async(std::launch::async, [&] {
    return talvora_offline_lib::util::runtime::run_blocking(
        "record the job", [&] { return db_.state->with([](talvora_offline_lib::db::Conn& c) { return c.execute("SELECT 1"); }); });
  });
  const bool answered = recorded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::size_t waiters = ctx_.gate->waiting();
  held.reset();
  ASSERT_TRUE(answered) << "the permit's holder found no blocking-pool thread";
  EXPECT_TRUE(recorded.get());
  EXPECT_EQ(waiters, 1u);

  EXPECT_TRUE(queue_->wait_idle(talvora_offline_lib::util::runtime::deadline_in(std::chrono::minutes(2))));
  EXPECT_EQ(dirty(), 0);
}

TEST(BundleImportTrigger, IndexesTheJobsOfImportedResultsOnly) {
  using R = search::BundleImportResult;
  const std::vector<R> mixed = {{"imported", "a"}, {"skipped", "b"}, {"error", "c"}};
  EXPECT_EQ(search::jobs_to_index_after_import(mixed, true), std::vector<std::string>{"a"});
  EXPECT_TRUE(search::jobs_to_index_after_import(mixed, false).empty());
  const std::vector<R> odd = {{"imported", std::nullopt}, {"renamed", "d"}, {"imported", ""}, {"imported", "d"}};
  EXPECT_EQ(search::jobs_to_index_after_import(odd, true), std::vector<std::string>{"d"});
}

TEST_F(Indexer, BundleImportIndexesTheImportedJobInTheBackground) {
  db_.job("imported", "Imported");
  db_.job("skipped", "Skipped");
  db_.segment("imported", "a segment that came in a bundle");
  db_.segment("skipped", "a segment of a job the import skipped");
  search::spawn_bundle_import_embedding(ctx_, {{"imported", "imported"}, {"skipped", "skipped"}}, true);
  for (int i = 0; i < 500 && dirty("imported") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dirty("imported"), 0);
  EXPECT_EQ(dirty("skipped"), 1);
}

}  // namespace
