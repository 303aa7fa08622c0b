/*
 * Finds transcript segments whose stored embedding no longer matches their text or the current
 * model, then encodes and stores them again. A scan under the database lock copies the dirty
 * segments into memory, encode_segments cuts them into batches, and each batch is encoded and then
 * written row by row. The lock is not held while the encoder runs, so segments and jobs can change
 * between the steps. Freshness is worked out anew at each scan, so a pass that stops halfway keeps
 * its committed rows and the next one picks up the rest. The embedding session must be loaded
 * before the first batch.
 */
#include "search/indexer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <map>

#include "app/app_state.hpp"
#include "app/transcription_events.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/queue.hpp"
#include "search/vector_index.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::search {
namespace {

using embeddings::kEmbeddingBatch;
using embeddings::kEmbeddingDim;
using embeddings::kModelVersion;

constexpr std::string_view kLogTarget = "talvora_offline_lib::search::indexer";
constexpr auto kQueuePoll = std::chrono::milliseconds(250);

// The left join keeps segments that have no meta row; their hash and version come back null, which
// fresh() treats as dirty. An inner join would hide segments that were never indexed. walk_dirty
// reads the columns by position, so both queries must select them in the same order.
constexpr std::string_view kScanAll =
    "SELECT s.id, s.job_id, s.text, m.text_hash, m.model_version FROM segments s "
    "LEFT JOIN segment_embedding_meta m ON m.segment_id = s.id ORDER BY s.id ASC";
constexpr std::string_view kScanJob =
    "SELECT s.id, s.job_id, s.text, m.text_hash, m.model_version FROM segments s "
    "LEFT JOIN segment_embedding_meta m ON m.segment_id = s.id WHERE s.job_id = ?1 ORDER BY s.id ASC";

// Encoding a segment again replaces its meta row instead of failing on the existing segment_id.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO segment_embedding_meta(segment_id, text_hash, model_version, encoded_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(segment_id) DO UPDATE SET text_hash = excluded.text_hash, model_version = excluded.model_version, "
    "encoded_at = excluded.encoded_at";

// Uses the steady clock, so a change of the system time during a pass does not distort the
// duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::int64_t wall_ms() { return std::max<std::int64_t>(0, util::now_ms()); }

// The version is compared first, so a row from another model is rejected without hashing the text.
// The size check must come before memcmp, which reads 32 bytes from the blob whatever its length.
bool fresh(std::string_view text, const std::optional<db::Blob>& hash, const std::optional<std::string>& version) {
  if (!hash || !version || *version != kModelVersion) return false;
  if (hash->size() != 32) return false;
  const Digest d = text_sha256(text);
  return std::memcmp(d.data(), hash->data(), 32) == 0;
}

// Visits every dirty row of the scope in id order.
template <typename F>
Status walk_dirty(db::Conn& conn, const std::optional<std::string>& job_id, F&& on_dirty) {
  // The same job_id test picks the query and decides on the bind, because kScanAll has no ?1 to
  // bind.
  auto st = TRY_CTX(conn.prepare(job_id ? kScanJob : kScanAll), "prepare dirty scan");
  if (job_id) {
    TRY_CTX(st.bind(1, *job_id), "query dirty scan");
  }
  // The lambda gathers the errors of stepping and of reading columns, so that all of them get the
  // one context "collect dirty scan".
  auto collect = [&]() -> Status {
    while (TRY(st.step())) {
      auto text = TRY(st.get<std::string>(2));
      auto hash = TRY(st.get<std::optional<db::Blob>>(3));
      auto version = TRY(st.get<std::optional<std::string>>(4));
      // The text is hashed here for each row whose model version is current, so even a scan that
      // finds nothing dirty reads and hashes those texts.
      if (fresh(text, hash, version)) continue;
      on_dirty(DirtySegment{TRY(st.get<std::int64_t>(0)), TRY(st.get<std::string>(1)), std::move(text)});
    }
    return {};
  };
  TRY_CTX(collect(), "collect dirty scan");
  return {};
}

void emit_progress(const IndexContext& ctx, std::string_view stage, double percent,
                   const std::optional<std::string>& job_id) {
  if (!ctx.events) return;
  app::emit_transcription_event(*ctx.events, app::event::Progress{std::string(stage), percent, job_id});
}

db::Blob vector_blob(const std::vector<float>& v) {
  db::Blob blob(v.size() * sizeof(float));
  std::memcpy(blob.data(), v.data(), blob.size());  // little-endian floats on every platform we run on
  return blob;
}

// Gives false only when the query ran and found no row. A failed prepare, bind or step counts as
// "exists", so a database fault is not mistaken for a deleted job.
bool job_exists(db::Conn& conn, const std::string& job_id) {
  auto st = conn.prepare("SELECT 1 FROM jobs WHERE id = ?1");
  if (!st || !st->bind(1, job_id)) return true;  // let the write report the fault
  auto row = st->step();
  return !row || *row;
}

}  // namespace

// Packs two hex digits into each byte: "3f" gives 3 << 4 | 15 = 63. The nibble arithmetic expects
// lowercase digits. The loop also stops at the end of the hex string, which would leave the
// remaining bytes zero.
Digest text_sha256(std::string_view text) {
  const std::string hex = util::sha256_hex(text);
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  Digest d{};
  for (std::size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return d;
}

nlohmann::ordered_json to_json(const IndexStats& s) {
  return {{"jobs_visited", s.jobs_visited},
          {"segments_indexed", s.segments_indexed},
          {"elapsed_ms", s.elapsed_ms},
          {"skipped_already_fresh", s.skipped_already_fresh}};
}

// Leaves ctx.deadline at its default of no deadline; a caller that wants a limit sets it on the
// returned context.
IndexContext index_context(const app::AppState& state) {
  IndexContext ctx;
  ctx.db = state.db;
  ctx.embed = state.embed;
  ctx.load = {.app_data_dir = state.data_dir, .events = state.events, .probe = state.system_probe};
  ctx.events = state.events;
  ctx.queue = state.queue;
  ctx.gate = state.compute_gate;
  ctx.pending = state.index_queue;
  ctx.cancel = state.shutdown;
  return ctx;
}

Result<std::vector<DirtySegment>> scan_dirty_segments(db::Conn& conn, const std::optional<std::string>& job_id) {
  std::vector<DirtySegment> out;
  TRY(walk_dirty(conn, job_id, [&](DirtySegment s) { out.push_back(std::move(s)); }));
  return out;
}

// Runs the full scan, hashing included, and drops each segment, so it costs about as much as
// scan_dirty_segments apart from the memory for the list.
Result<std::int64_t> count_dirty_segments(db::Conn& conn, const std::optional<std::string>& job_id) {
  std::int64_t n = 0;
  TRY(walk_dirty(conn, job_id, [&](DirtySegment) { ++n; }));
  return n;
}

Result<std::size_t> upsert_segment_embeddings(db::DbState& db, const std::vector<SegmentEmbedding>& rows,
                                              std::string_view model_version, std::int64_t encoded_at) {
  // The lock is held for the whole batch, while each row commits separately. An error at the third
  // row therefore leaves the first two stored, and they are found fresh at the next scan.
  auto guard = TRY_CTX(db.lock(), "db mutex poisoned");
  db::Conn& conn = guard.conn();
  std::size_t written = 0;
  for (const SegmentEmbedding& row : rows) {
    if (row.embedding.size() != kEmbeddingDim) {
      return err(fmt::format("embedding length {} != expected dim {}", row.embedding.size(), kEmbeddingDim));
    }
    const db::Blob blob = vector_blob(row.embedding);
    auto tx = TRY_CTX(db::Tx::begin(conn), "begin upsert tx");
    // A segment deleted (with its job, or by a re-transcription) since the scan has nothing left to
    // index; writing it would only fail on the foreign key and stop the whole pass.
    auto exists = TRY_CTX(conn.prepare("SELECT 1 FROM segments WHERE id = ?1"), "upsert meta");
    TRY_CTX(exists.bind(1, row.segment_id), "upsert meta");
    // Leaves this iteration before anything is written or committed, and the row is not counted in
    // the result.
    if (!TRY_CTX(exists.step(), "upsert meta")) continue;
    // The vector and its meta row share the transaction. If the meta row could be committed alone,
    // the segment would look fresh without having a vector.
    TRY(write_segment_vector(conn, row.segment_id, blob));
    const db::Blob hash(row.text_hash.begin(), row.text_hash.end());
    TRY_CTX(conn.execute(kUpsertMeta, row.segment_id, hash, model_version, encoded_at), "upsert meta");
    TRY_CTX(tx.commit(), "commit upsert");
    ++written;
  }
  return written;
}

// Sets dirty_count to 0 without counting anything, so it belongs after the job's segments have
// been encoded or found fresh.
Status mark_job_indexed(db::Conn& conn, const std::string& job_id, std::int64_t now_ms) {
  TRY_CTX(conn.execute("INSERT INTO job_embedding_status(job_id, last_indexed_at, dirty_count) VALUES (?1, ?2, 0) "
                       "ON CONFLICT(job_id) DO UPDATE SET last_indexed_at = excluded.last_indexed_at, dirty_count = 0",
                       job_id, now_ms),
          "mark job indexed");
  return {};
}

Result<std::size_t> encode_and_check_batch(const IndexContext& ctx, std::span<const DirtySegment> batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const DirtySegment& s : batch) texts.push_back(s.text);
  const std::vector<float> floats = TRY(util::runtime::run_blocking("encode batch", [&]() -> Result<std::vector<float>> {
    // An empty batch does not touch the encoder; zero floats then match the expected count of
    // zero.
    if (texts.empty()) return std::vector<float>{};
    return embeddings::encode_with_state(*ctx.embed, texts, "e5 session not loaded");
  }));
  // The encoder returns one flat array for the batch. The count is checked before slicing, because
  // segment i takes the floats from i * kEmbeddingDim up to (i + 1) * kEmbeddingDim, and a short
  // array would be read past its end.
  const std::size_t expected = batch.size() * kEmbeddingDim;
  if (floats.size() != expected) {
    return err(fmt::format("encoder returned {} floats, expected {} (batch_n={} * dim={})", floats.size(), expected,
                           batch.size(), kEmbeddingDim));
  }
  std::vector<SegmentEmbedding> rows;
  rows.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    rows.push_back({batch[i].segment_id,
                    std::vector<float>(floats.begin() + static_cast<std::ptrdiff_t>(i * kEmbeddingDim),
                                       floats.begin() + static_cast<std::ptrdiff_t>((i + 1) * kEmbeddingDim)),
                    text_sha256(batch[i].text)});
  }
  const std::int64_t encoded_at = wall_ms();
  return util::runtime::run_blocking("db work", [&]() -> Result<std::size_t> {
    return upsert_segment_embeddings(*ctx.db, rows, kModelVersion, encoded_at);
  });
}

bool queue_has_waiting_jobs(const jobs::JobQueue* queue) { return queue && queue->waiting() > 0; }

Result<util::runtime::SemaphorePermit> embed_with_compute_permit(const IndexContext& ctx) {
  for (;;) {
    while (queue_has_waiting_jobs(ctx.queue.get())) {
      // Sleeps until the next poll or the deadline, whichever is earlier, and wakes at once on
      // cancellation.
      if (ctx.cancel.wait_until(std::min(util::runtime::deadline_in(kQueuePoll), ctx.deadline))) return err("cancelled");
      if (util::runtime::SteadyClock::now() >= ctx.deadline) return err("compute permit: timed out");
    }
    // Background indexing has no deadline of its own (ctx.deadline stays kNoDeadline): it waits while
    // transcriptions run, and ends at shutdown. A command's pass ends at its command's deadline too.
    auto permit = compute::take_permit(ctx.gate.get(), ctx.cancel, ctx.deadline);
    // Cancellation is tested first, so a wait that ended by cancellation reports "cancelled"
    // whatever error take_permit gave.
    if (!permit && ctx.cancel.is_cancelled()) return err("cancelled");
    if (!permit) return std::unexpected(std::move(permit).error());
    // A transcription may have been queued while this call waited for the permit. In that case the
    // permit goes out of scope at the end of the loop body, before polling starts again.
    if (!queue_has_waiting_jobs(ctx.queue.get())) return std::move(*permit);
  }
}

namespace {

Result<std::vector<DirtySegment>> scan_blocking(const IndexContext& ctx, const std::optional<std::string>& job_id) {
  return util::runtime::run_blocking("db work", [&]() -> Result<std::vector<DirtySegment>> {
    auto guard = TRY_CTX(ctx.db->lock(), "db mutex poisoned");
    return scan_dirty_segments(guard.conn(), job_id);
  });
}

// Writes the job's status row. With `skip_vanished`, a job deleted meanwhile is passed over.
Status mark_blocking(const IndexContext& ctx, const std::string& job_id, bool skip_vanished) {
  return util::runtime::run_blocking("db work", [&]() -> Status {
    auto guard = TRY_CTX(ctx.db->lock(), "db mutex poisoned");
    // The check and the write happen under the same lock guard. With skip_vanished false, the
    // write is attempted even for a job that is gone, and its error reaches the caller.
    if (skip_vanished && !job_exists(guard.conn(), job_id)) return {};
    return mark_job_indexed(guard.conn(), job_id, wall_ms());
  });
}

Result<std::size_t> encode_segments(const IndexContext& ctx, std::span<const DirtySegment> segments,
                                    const std::function<void(std::size_t done)>& after_batch) {
  std::size_t done = 0;
  // With batches of 32, 70 segments are cut into 32, 32 and 6. The callback receives the rows
  // written so far, which is less than the segments handled when some were deleted meanwhile.
  for (std::size_t at = 0; at < segments.size(); at += kEmbeddingBatch) {
    const std::size_t n = std::min(kEmbeddingBatch, segments.size() - at);
    done += TRY(encode_and_check_batch(ctx, segments.subspan(at, n)));
    if (after_batch) after_batch(done);
  }
  return done;
}

}  // namespace

Result<IndexStats> embed_library(const IndexContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<DirtySegment> dirty = TRY(scan_blocking(ctx, std::nullopt));
  if (dirty.empty()) return IndexStats{0, 0, elapsed_ms(start), true};

  // Grouping lets each job be encoded and marked as a unit. The map visits jobs in order of their
  // id string, and segments keep their ascending id order within a job.
  std::map<std::string, std::vector<DirtySegment>> by_job;
  for (DirtySegment& s : dirty) by_job[s.job_id].push_back(std::move(s));
  const double total = static_cast<double>(by_job.size());
  IndexStats stats;
  std::size_t i = 0;
  for (const auto& [job_id, segments] : by_job) {
    // The permit lives for one iteration, so it is released between jobs and a waiting
    // transcription can run before the next job starts.
    const util::runtime::SemaphorePermit permit = TRY(embed_with_compute_permit(ctx));
    TRY(embeddings::ensure_embedding_session(*ctx.embed, embeddings::waiting_with(ctx.load, ctx.cancel, ctx.deadline)));
    // Reports the share of jobs finished before this one: with four jobs the values are 0, 25, 50
    // and 75, and 100 follows after the loop.
    emit_progress(ctx, "embed_library", static_cast<double>(i) / total * 100.0, std::nullopt);
    stats.segments_indexed += TRY(encode_segments(ctx, segments, {}));
    TRY(mark_blocking(ctx, job_id, /*skip_vanished=*/true));
    ++i;
  }
  emit_progress(ctx, "embed_library", 100.0, std::nullopt);
  stats.jobs_visited = by_job.size();
  stats.elapsed_ms = elapsed_ms(start);
  stats.skipped_already_fresh = false;
  return stats;
}

Result<IndexStats> index_job_embeddings(const IndexContext& ctx, const std::string& job_id) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<DirtySegment> dirty = TRY(scan_blocking(ctx, job_id));
  if (dirty.empty()) {
    // A job with nothing dirty still gets its status row, which refreshes last_indexed_at and
    // resets dirty_count.
    TRY(mark_blocking(ctx, job_id, /*skip_vanished=*/false));
    return IndexStats{1, 0, elapsed_ms(start), true};
  }
  TRY(embeddings::ensure_embedding_session(*ctx.embed, embeddings::waiting_with(ctx.load, ctx.cancel, ctx.deadline)));
  emit_progress(ctx, "embed", 0.0, job_id);
  const double total = static_cast<double>(dirty.size());
  const std::size_t done = TRY(encode_segments(ctx, dirty, [&](std::size_t n) {
    emit_progress(ctx, "embed", static_cast<double>(n) / total * 100.0, job_id);
  }));
  TRY(mark_blocking(ctx, job_id, /*skip_vanished=*/false));
  // Sent even though the last batch may have reported 100 already, because segments deleted during
  // the pass keep the batch figure lower: 3 rows written out of 4 gives 75.
  emit_progress(ctx, "embed", 100.0, job_id);
  const std::uint64_t ms = elapsed_ms(start);
  TLOG_INFO(kLogTarget, "embedding pass complete", {"job_id", job_id}, {"indexed", done}, {"elapsed_ms", ms});
  return IndexStats{1, done, ms, false};
}

}  // namespace talvora_offline_lib::search
