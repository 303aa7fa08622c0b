#pragma once
// The segment indexer: keeps one embedding per transcript segment. A segment is fresh when its meta
// row names the current model version and holds the SHA-256 of its current text; every other
// segment is dirty. A pass scans the dirty segments, encodes them 32 at a time, and writes each
// vector with its meta row in one transaction, then records the job in job_embedding_status.
//
//   auto permit = TRY(embed_with_compute_permit(ctx));
//   auto stats = TRY(index_job_embeddings(ctx, job_id));
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/model.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::app {
struct AppState;
class EventSink;
}  // namespace talvora_offline_lib::app
namespace talvora_offline_lib::db {
class Conn;
class DbState;
}  // namespace talvora_offline_lib::db
namespace talvora_offline_lib::jobs {
class JobQueue;
}
namespace talvora_offline_lib::compute {
class ComputeGate;
}  // namespace talvora_offline_lib::compute

namespace talvora_offline_lib::search {

class IndexQueue;

using Digest = std::array<std::uint8_t, 32>;
Digest text_sha256(std::string_view text);

struct DirtySegment {
  std::int64_t segment_id = 0;
  std::string job_id;
  std::string text;
};

struct SegmentEmbedding {
  std::int64_t segment_id = 0;
  std::vector<float> embedding;
  Digest text_hash{};
};

struct IndexStats {
  std::uint64_t jobs_visited = 0;
  std::uint64_t segments_indexed = 0;
  std::uint64_t elapsed_ms = 0;
  bool skipped_already_fresh = false;
};
nlohmann::ordered_json to_json(const IndexStats& stats);

// What a pass works with; tasks that outlive their caller keep their own copy.
struct IndexContext {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<embeddings::EmbedState> embed;
  embeddings::EmbedLoadOptions load;
  std::shared_ptr<app::EventSink> events;     // progress events; none when null
  std::shared_ptr<jobs::JobQueue> queue;      // waiting transcriptions go first; none when null
  std::shared_ptr<compute::ComputeGate> gate;
  // Where background indexing queues (the application's IndexQueue); none: it is skipped.
  std::weak_ptr<IndexQueue> pending;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  // A command's pass ends here too (with its token); background indexing has none.
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};
IndexContext index_context(const app::AppState& state);

// The dirty segments of the library (or of one job) in ascending id order. Errors: "prepare dirty
// scan: {}", "query dirty scan: {}", "collect dirty scan: {}".
Result<std::vector<DirtySegment>> scan_dirty_segments(db::Conn& conn, const std::optional<std::string>& job_id);
// The number scan_dirty_segments would return; same errors.
Result<std::int64_t> count_dirty_segments(db::Conn& conn, const std::optional<std::string>& job_id);

// Writes each row's vector and meta row in a transaction of its own. A segment deleted since the
// scan is skipped (it has nothing left to index). Gives the number of rows written. Errors: "db
// mutex poisoned: {}", "embedding length {} != expected dim {}", "begin upsert tx: {}", "delete prior
// vec row: {}", "insert vec row: {}", "upsert meta: {}", "commit upsert: {}".
Result<std::size_t> upsert_segment_embeddings(db::DbState& db, const std::vector<SegmentEmbedding>& rows,
                                              std::string_view model_version, std::int64_t encoded_at);

// Error: "mark job indexed: {}" (a job id without a jobs row fails on the foreign key).
Status mark_job_indexed(db::Conn& conn, const std::string& job_id, std::int64_t now_ms);

// Encodes one batch (1 to 32 segments) and writes it. Errors: "e5 session not loaded", the
// encoder's, "encoder returned {} floats, expected {} (batch_n={} * dim={})", "join encode batch:
// {}", "join db work: {}" and those of upsert_segment_embeddings.
Result<std::size_t> encode_and_check_batch(const IndexContext& ctx, std::span<const DirtySegment> batch);

// Whether a transcription job waits in the queue (the running one does not count).
bool queue_has_waiting_jobs(const jobs::JobQueue* queue);

// The compute permit for indexing work, taken only while no transcription job waits: polls every
// 250 ms while one does, and hands the permit back when one arrived while it waited. Errors:
// "cancelled" when ctx.cancel fires, "compute permit: timed out" once ctx.deadline passes, and
// compute::take_permit's others (a fixed pool's thread while the permit is busy).
Result<util::runtime::SemaphorePermit> embed_with_compute_permit(const IndexContext& ctx);

// One pass over the whole library, job by job, each under the compute permit. Jobs deleted while
// the pass runs are skipped.
Result<IndexStats> embed_library(const IndexContext& ctx);
// One pass over one job; the caller holds the compute permit.
Result<IndexStats> index_job_embeddings(const IndexContext& ctx, const std::string& job_id);

}  // namespace talvora_offline_lib::search
