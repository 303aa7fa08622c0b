#pragma once
// The job run of a document or subtitle file: the file is parsed into chunks, each chunk becomes one
// transcript segment under the single speaker "SPEAKER_00", each segment gets its `document_chunks`
// row (page, byte range, heading), and the job is marked done. No audio, recognition or diarization.
//
// Everything stored for the run (speaker name, segments, chunk rows, done mark) is written in one
// transaction: a failure or a cancellation leaves the job's earlier segments and status as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/conn.hpp"
#include "db/segments.hpp"
#include "pipeline/ingest/types.hpp"
#include "pipeline/run_context.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::string_view kDocumentSpeakerKey = "SPEAKER_00";

// The success value of a document run.
struct DocumentRunReport : RunReport {
  std::size_t chunk_count = 0;
  std::size_t speaker_count = 1;
  std::string text;  // every chunk's text, joined with "\n\n"
};

// Duration 0 for untimed documents, else the largest chunk end (at least 0); real-time factor 0; the
// job's language or "" when it has none.
DocumentRunReport build_document_report(const jobs::QueuedJob& job, std::uint64_t total_ms, double duration_s,
                                        const std::vector<ingest::DocumentChunk>& chunks);

// One segment per chunk: speaker "SPEAKER_00", source "mixed", the chunk's times; words are the
// chunk's pieces between Unicode white space at time 0 without confidence, none for subtitles.
std::vector<db::Segment> document_segments(const std::vector<ingest::DocumentChunk>& chunks, bool subtitle);

struct DocumentStore {
  std::string job_id;
  std::string speaker_name;
  bool subtitle = false;  // the job's source kind is "subtitle"
  std::vector<ingest::DocumentChunk> chunks;
};

// In one transaction on a connection the caller holds: the speaker's display name, the segments,
// one chunk row per segment (in chunk order), the done mark (with the largest cue end as duration for
// subtitles). Gives the number of segments. Cancelled and nothing written when the job's row is
// gone or `cancel` fired before the commit.
// Errors: "begin document tx: {}", "update speaker display name {key}: {}", write_segments's,
// list_segments's, "segment count mismatch after replace ({read} vs {written})", insert_document_chunks's,
// "mark job done {id}: {}", "commit document tx: {}".
RunResult<std::size_t> store_document_segments(db::Conn& conn, const DocumentStore& store,
                                                const util::runtime::CancellationToken& cancel);

// The whole run. A job without id parses and reports without touching the database.
// Errors: cancelled, "join db work: {}", "db mutex poisoned: {}", the row texts, "join ingest: {}",
// the display text of the parse error, the storing step's texts.
RunResult<DocumentRunReport> run_document_ingest(RunContext& ctx, jobs::QueuedJob& job);

}  // namespace talvora_offline_lib::pipeline
