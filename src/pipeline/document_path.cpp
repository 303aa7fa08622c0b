/*
 * Parses a document on a separate thread, turns its chunks into segments and stores them under the
 * job. run_document_ingest drives the run: it marks the job running, waits for the parse, takes
 * the database lock and hands the connection to store_document_segments. Chunks, segments and
 * stored rows are matched by position all the way, so their order must not change in between.
 * Cancellation is looked at between the steps and once more just before the commit.
 */
#include "pipeline/document_path.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/listing.hpp"
#include "jobs/queue.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/ingest/ingest.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/status.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// The longest a document's reading may take: a large PDF parses in seconds, so only a file that
// stopped answering (a network folder gone away) comes near it.
constexpr std::chrono::minutes kDocumentReadLimit{10};

std::uint64_t elapsed_ms(RunClock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(RunClock::now() - started).count());
}

// Looks at every chunk because the last one need not end last. Starting from 0 gives 0 for an
// empty list.
double largest_end(const std::vector<ingest::DocumentChunk>& chunks) {
  double end = 0.0;
  for (const auto& c : chunks) end = std::max(end, static_cast<double>(c.end_seconds));
  return end;
}

// Cuts at white space by byte offsets, with start at the first byte of the current word. For "hi
// yo" the first space flushes "hi", the second finds start equal to end and adds nothing, and the
// flush after the loop adds "yo".
std::vector<db::Word> words_of(std::string_view text) {
  std::vector<db::Word> words;
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.push_back(db::Word{.word = std::string(text.substr(start, end - start))});
  };
  while (i < text.size()) {
    const auto d = util::text::first_code_point(text.substr(i));
    if (util::text::is_white_space(d.cp)) {
      flush(i);
      start = i + d.len;
    }
    // Steps by whole code points, so a multi-byte character is never split.
    i += d.len;
  }
  flush(text.size());
  return words;
}

// Overwrites a name already stored for the key, unlike ensure_speakers, which keeps it: a repeated
// run takes the name the document gives now.
Status upsert_speaker_name(db::Conn& conn, std::string_view job_id, std::string_view key, std::string_view name) {
  TRY_CTX(conn.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(job_id, speaker_key) DO UPDATE SET display_name = excluded.display_name",
                       job_id, key, name),
          "update speaker display name {}", key);
  return {};
}

// A chunk without a page stays without one instead of becoming page 0.
std::optional<std::int64_t> as_i64(std::optional<std::uint32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

// The speaker count is 1 even when there are no chunks. The model id and language are copied from
// the job and play no part in reading a document.
DocumentRunReport build_document_report(const jobs::QueuedJob& job, std::uint64_t total_ms, double duration_s,
                                        const std::vector<ingest::DocumentChunk>& chunks) {
  DocumentRunReport report;
  report.total_ms = total_ms;
  report.duration_s = duration_s;
  report.rtf = 0.0;
  report.media_path = job.path;
  report.model_id = job.model_id;
  report.language = job.language.value_or("");
  report.chunk_count = chunks.size();
  report.speaker_count = 1;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) report.text += "\n\n";
    report.text += chunks[i].text;
  }
  return report;
}

// Segment i comes from chunk i, with no chunk skipped even if its text is empty;
// store_document_segments relies on this when it links the two.
std::vector<db::Segment> document_segments(const std::vector<ingest::DocumentChunk>& chunks, bool subtitle) {
  std::vector<db::Segment> segments;
  segments.reserve(chunks.size());
  for (const auto& c : chunks) {
    segments.push_back(db::Segment{
        .speaker_key = std::string(kDocumentSpeakerKey),
        .text = c.text,
        .words = subtitle ? std::vector<db::Word>{} : words_of(c.text),
        .source = "mixed",
        .start_seconds = static_cast<double>(c.start_seconds),
        .end_seconds = static_cast<double>(c.end_seconds),
    });
  }
  return segments;
}

// The caller must hold the database lock for the whole call. Each return before the commit leaves
// the transaction uncommitted, which is what undoes the writes made so far.
RunResult<std::size_t> store_document_segments(db::Conn& conn, const DocumentStore& store,
                                               const util::runtime::CancellationToken& cancel) {
  auto tx = db::Tx::begin(conn, db::TxKind::immediate);
  if (!tx) return err("begin document tx: " + tx.error());
  // Inside the transaction, so a delete of the job cannot slip in before the commit.
  auto present = conn.prepare("SELECT 1 FROM jobs WHERE id = ?1");
  if (!present) return err("begin document tx: " + present.error());
  TRY(present->bind_all(store.job_id));
  // A missing row means the job was deleted, which counts as a cancellation and not as an error.
  if (!TRY(present->step())) return cancelled_run();
  // Ends the SELECT so that it is not still open during the writes and the commit.
  present->reset();

  TRY(upsert_speaker_name(conn, store.job_id, kDocumentSpeakerKey, store.speaker_name));
  const std::vector<db::Segment> segments = document_segments(store.chunks, store.subtitle);
  TRY(replace_segments(conn, store.job_id, segments));
  // Read back to learn the ids the new segments were given, which the chunk rows must refer to.
  const auto rows = TRY(jobs::list_segments(conn, store.job_id));
  // The loop below indexes rows by chunk number, so fewer rows would be read past their end and
  // extra ones would leave segments without a chunk row.
  if (rows.size() != segments.size())
    return err(fmt::format("segment count mismatch after replace ({} vs {})", rows.size(), segments.size()));

  std::vector<db::DocumentChunkRow> chunk_rows;
  chunk_rows.reserve(store.chunks.size());
  for (std::size_t i = 0; i < store.chunks.size(); ++i) {
    const auto& c = store.chunks[i];
    chunk_rows.push_back(db::DocumentChunkRow{
        .segment_id = rows[i].id,
        .page = as_i64(c.page),
        .byte_start = static_cast<std::int64_t>(c.byte_start),
        .byte_end = static_cast<std::int64_t>(c.byte_end),
        .heading = c.heading,
    });
  }
  TRY(db::insert_document_chunks(conn, chunk_rows));

  // Left empty for an untimed document, so mark_job_done keeps the duration the job already has.
  // Subtitle cues ending at 4.0 and 9.5 s store 9.5.
  std::optional<double> duration;
  if (store.subtitle) duration = largest_end(store.chunks);
  TRY(mark_job_done(conn, store.job_id, duration, std::nullopt));

  // The last point where a cancel can still undo the run; one that fires after this check does not
  // stop the commit.
  if (cancel.is_cancelled()) return cancelled_run();
  if (auto committed = tx->commit(); !committed) return err("commit document tx: " + committed.error());
  return segments.size();
}

RunResult<DocumentRunReport> run_document_ingest(RunContext& ctx, jobs::QueuedJob& job) {
  const RunClock::time_point started = RunClock::now();
  emit_info(*ctx.events, fmt::format("ingest start: {}", job.path), job.job_id);

  if (job.job_id) TRY(mark_job_running_step(*ctx.db, *job.job_id));
  if (job.cancel.is_cancelled()) return cancelled_run();

  emit_job_progress(*ctx.events, "ingesting", job.job_id, 0.0);
  // The lambda below captures this path by copy: its thread may still be reading after a cancel or
  // the time limit has ended the wait here, when job may be gone.
  const std::filesystem::path path(job.path);
  // The document may lie outside the data folder, on a mount that stopped answering: it is read on
  // a thread of its own, and the job's cancel ends the wait.
  auto parsed_or = util::outside::run_result(
      "read the document",
      [path]() -> Result<ingest::ParsedDocument> {
        auto doc = ingest::parse_document(path);
        if (!doc) return err(doc.error().display());
        return std::move(*doc);
      },
      job.cancel, util::runtime::kNoDeadline, kDocumentReadLimit, "the job was cancelled");
  // A cancel also makes the wait fail, so it is told apart here; otherwise the job would be
  // reported as failed with an error text.
  if (!parsed_or && job.cancel.is_cancelled()) return cancelled_run();
  auto parsed = TRY(std::move(parsed_or));
  emit_job_progress(*ctx.events, "ingesting", job.job_id, 100.0);
  emit_info(*ctx.events, fmt::format("ingest parsed {} segments ({})", parsed.chunks.size(), parsed.mime_type),
            job.job_id);

  const bool subtitle = job.source_kind == "subtitle";
  const double duration_s = subtitle ? largest_end(parsed.chunks) : 0.0;
  // Without an id there is no row to store under, so the report is the whole result.
  if (!job.job_id) return build_document_report(job, elapsed_ms(started), duration_s, parsed.chunks);

  // Nothing is stored for a run that was cancelled while the file was read.
  if (job.cancel.is_cancelled()) return cancelled_run();
  // The chunks are copied, not moved, because the report below still needs them.
  const DocumentStore store{
      .job_id = *job.job_id,
      .speaker_name = parsed.speaker_name,
      .subtitle = subtitle,
      .chunks = parsed.chunks,
  };
  const std::size_t written = TRY(run_blocking_stage("db work", [&]() -> RunResult<std::size_t> {
    // The guard lives until the lambda returns, so the lock covers the whole transaction, commit
    // included.
    auto guard = ctx.db->lock();
    if (!guard) return err("db mutex poisoned: " + guard.error());
    return store_document_segments(guard->conn(), store, job.cancel);
  }));
  emit_info(*ctx.events, fmt::format("ingest persisted {} segments + chunks", written), job.job_id);

  // The time is taken again here, so for a stored job it includes the database work.
  DocumentRunReport report = build_document_report(job, elapsed_ms(started), duration_s, parsed.chunks);
  emit_info(*ctx.events, fmt::format("ingest done: {} segments in {} ms", report.chunk_count, report.total_ms),
            job.job_id);
  return report;
}

}  // namespace talvora_offline_lib::pipeline
