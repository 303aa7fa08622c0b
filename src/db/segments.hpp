#pragma once
// Shared writers of transcript segments and of the document-chunk rows that tie segments to their
// place in a source document. Neither opens a transaction: the caller holds the connection and an
// open transaction for the whole call, and commits or rolls back. Both stop at their first failure;
// rows written before it stay inside the caller's transaction.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "transcript/word.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// One recognised word; times in seconds on the job's media time line.
using Word = transcript::Word;

// One transcript segment as it is stored; its place in the list becomes its `position`.
struct Segment {
  std::string speaker_key;
  std::string text;
  std::vector<Word> words;
  std::string source;  // "mixed", "local" or "remote"
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

struct DocumentChunkRow {
  std::int64_t segment_id = 0;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> byte_start;
  std::optional<std::int64_t> byte_end;
  std::optional<std::string> heading;
};

// The `words_json` form of a word list (transcript/word.hpp).
using transcript::serialize_word_array;

// Replaces every segment of the job (and with them their highlights, redactions, translations,
// chunk rows, embedding bookkeeping and index entries), clears the job's word reviews and inserts
// the new segments at positions 0 to n-1 with `edited` 0.
Status write_segments(Conn& conn, std::string_view job_id, std::span<const Segment> segments);

// Inserts the rows in order; gives their number. An empty list touches nothing.
Result<std::size_t> insert_document_chunks(Conn& conn, std::span<const DocumentChunkRow> rows);

}  // namespace talvora_offline_lib::db
