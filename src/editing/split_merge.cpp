/*
 * Splits one stored segment row into two or folds two into one, keeping neighbouring positions
 * gapless and the highlights attached to their text. Requests arrive as JSON through the field
 * tables; the DbState overloads obtain a connection and hand over to the Conn overloads, which do
 * the work in one transaction. There the order matters: versions are checked and stored texts read
 * first, then rows are written, then highlights are re-placed. Highlights move here by offset
 * arithmetic on the request's lengths, while the old and new texts go to write_joined_text as
 * before and after lists.
 */
#include "editing/split_merge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "db/tx.hpp"
#include "editing/db_step.hpp"
#include "editing/edit_version_check.hpp"
#include "editing/highlight_shift.hpp"
#include "editing/segment_edits.hpp"
#include "editing/segment_rows.hpp"
#include "editing/text_follow.hpp"
#include "editing/words_json_check.hpp"
#include "util/json_fields.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::editing {
namespace {

constexpr auto kSplitFields = json::fields<SplitSegmentRequest>(
    "struct SplitSegmentRequest", json::required("job_id", &SplitSegmentRequest::job_id),
    json::required("left_id", &SplitSegmentRequest::left_id),
    json::required("left_text", &SplitSegmentRequest::left_text),
    json::required("left_words_json", &SplitSegmentRequest::left_words_json),
    json::required("left_end_seconds", &SplitSegmentRequest::left_end_seconds),
    json::required("right_text", &SplitSegmentRequest::right_text),
    json::required("right_words_json", &SplitSegmentRequest::right_words_json),
    json::required("right_start_seconds", &SplitSegmentRequest::right_start_seconds),
    json::required("right_end_seconds", &SplitSegmentRequest::right_end_seconds),
    json::required("right_speaker_key", &SplitSegmentRequest::right_speaker_key),
    json::optional("expected_edit_version", &SplitSegmentRequest::expected_edit_version));

// The two lengths are declared defaulted rather than required; the struct starts them at 0 and 1,
// so the joiner counts as one unit unless the request says otherwise.
constexpr auto kMergeFields = json::fields<MergeSegmentsRequest>(
    "struct MergeSegmentsRequest", json::required("job_id", &MergeSegmentsRequest::job_id),
    json::required("left_id", &MergeSegmentsRequest::left_id),
    json::required("right_id", &MergeSegmentsRequest::right_id),
    json::required("merged_text", &MergeSegmentsRequest::merged_text),
    json::required("merged_words_json", &MergeSegmentsRequest::merged_words_json),
    json::required("merged_end_seconds", &MergeSegmentsRequest::merged_end_seconds),
    json::defaulted("left_text_len", &MergeSegmentsRequest::left_text_len),
    json::defaulted("joiner_len", &MergeSegmentsRequest::joiner_len),
    json::optional("expected_edit_version", &MergeSegmentsRequest::expected_edit_version),
    json::optional("expected_right_edit_version", &MergeSegmentsRequest::expected_right_edit_version));

// A highlight held in memory while its row may be changed or deleted. The id addresses the
// existing row and is never written to a copy; the remaining columns let insert_copy reproduce the
// highlight on another segment.
struct StoredHighlight {
  std::int64_t id = 0;
  CharRange range;
  std::string color;
  // Optional so that a NULL note stays NULL in a copy instead of becoming an empty string.
  std::optional<std::string> note;
  std::int64_t created_at = 0;
};

// Every highlight of the segment, read in full before the caller changes any. `what` is "split" or
// "merge" for the error contexts.
Result<std::vector<StoredHighlight>> load_highlights(db::Conn& conn, std::int64_t segment_id, std::string_view what) {
  // The column order here must match the indices 0 to 5 read below.
  auto st = TRY_CTX(conn.prepare("SELECT id, start_char, end_char, color, note, created_at FROM highlights "
                                 "WHERE segment_id = ?1"),
                    "prepare {} highlight query", what);
  TRY_CTX(st.bind_all(segment_id), "query {} highlights", what);
  std::vector<StoredHighlight> rows;
  while (TRY_CTX(st.step(), "query {} highlights", what)) {
    // Gathering the column reads in one lambda gives them a single Result, so a failure in any
    // column carries the same "collect" context.
    auto read = [&]() -> Result<StoredHighlight> {
      return StoredHighlight{TRY(st.get<std::int64_t>(0)),
                             {TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))},
                             TRY(st.get<std::string>(3)),
                             TRY(st.get<std::optional<std::string>>(4)),
                             TRY(st.get<std::int64_t>(5))};
    };
    rows.push_back(TRY_CTX(read(), "collect {} highlights", what));
  }
  return rows;
}

// The segment's stored text.
Result<std::string> read_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  // Filtering on the job as well as the id makes a segment that belongs to another job count as
  // missing, which ends the split or merge with an error.
  auto st = TRY(conn.prepare("SELECT text FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  if (!TRY(st.step())) return err(fmt::format("no segment {} in job {}", segment_id, job_id));
  return TRY(st.get<std::string>(0));
}

// The placeholders are bound by position, so this column order and the argument order in
// insert_copy must change together.
constexpr std::string_view kInsertHighlight =
    "INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Writes `h` again as a new row over `r` of the given segment. Colour, note and creation time
// carry over, but the row gets a new id, so references to the old id do not follow the copy.
Status insert_copy(db::Conn& conn, std::string_view job_id, std::int64_t segment_id, CharRange r,
                   const StoredHighlight& h) {
  TRY(conn.execute(kInsertHighlight, job_id, segment_id, r.start, r.end, h.color, h.note, h.created_at));
  return {};
}

// Shares out the left row's highlights once the right row exists. `cut` is the UTF-16 length of
// the new left text, and place_for_split decides for each range whether it stays, moves or is
// divided.
Status divide_highlights(db::Conn& conn, std::string_view job_id, std::int64_t left_id, std::int64_t right_id,
                         std::int64_t cut, std::int64_t right_length) {
  // The full list is taken before the loop because the loop inserts into, updates and deletes from
  // the same table.
  const auto highlights = TRY(load_highlights(conn, left_id, "split"));
  for (const auto& h : highlights) {
    const SplitPlacement p = place_for_split(h.range, cut, right_length);
    switch (p.kind) {
      // The left half still begins at offset 0, so these offsets remain valid and the row needs no
      // write.
      case SplitPlacement::Kind::stays_left:
        break;
      case SplitPlacement::Kind::straddles:
        // The original row keeps its id and shrinks to the left part; only the right part becomes
        // a new row.
        TRY_CTX(conn.execute("UPDATE highlights SET start_char = ?1, end_char = ?2 WHERE id = ?3", p.left.start,
                             p.left.end, h.id),
                "clamp left highlight");
        TRY_CTX(insert_copy(conn, job_id, right_id, p.right, h), "insert straddling right highlight");
        break;
      case SplitPlacement::Kind::moves_right:
        // Moving is done as copy and delete, so a highlight that ends up on the right has a
        // different id than before the split.
        TRY_CTX(insert_copy(conn, job_id, right_id, p.right, h), "insert right highlight");
        TRY_CTX(conn.execute("DELETE FROM highlights WHERE id = ?1", h.id), "delete moved highlight");
        break;
    }
  }
  return {};
}

}  // namespace

Status decode_json(const json::Value& v, SplitSegmentRequest& out) { return json::decode_fields(v, out, kSplitFields); }
Status decode_json(const json::Value& v, MergeSegmentsRequest& out) { return json::decode_fields(v, out, kMergeFields); }

// An ordered_json object keeps insertion order, so the keys are serialised in the order they are
// assigned here.
nlohmann::ordered_json to_json(const SplitSegmentResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["right_id"] = r.right_id;
  o["left_edit_version"] = r.left_edit_version;
  o["right_edit_version"] = r.right_edit_version;
  return o;
}

// Returns the new right row's id and both edit counters. Malformed word lists are refused before
// the transaction opens; a later failure returns before the commit at the end is reached.
Result<SplitSegmentResult> split_segment(db::Conn& conn, const SplitSegmentRequest& request) {
  TRY(check_words_json(request.left_words_json, "the left half's word list"));
  TRY(check_words_json(request.right_words_json, "the right half's word list"));
  const std::string_view job_id = request.job_id;

  auto tx = TRY_CTX(db::Tx::begin(conn), "begin split_segment tx");
  const auto left = TRY_CTX(read_position_and_source(conn, job_id, request.left_id), "read left position");
  // Checked inside the transaction, so the version compared belongs to the same state that the
  // writes below replace.
  TRY(check_edit_version(conn, job_id, request.left_id, request.expected_edit_version));
  // The stored text the window split, read before any write: the halves it sends may carry words
  // typed just before, and are diffed against it like any other edit.
  const std::string stored = TRY_CTX(read_text(conn, job_id, request.left_id), "read left text");
  // Opens a gap for the right half. With positions 1, 2, 3 and a split at 1, the later rows become
  // 3 and 4 and the new row takes 2.
  TRY_CTX(conn.execute("UPDATE segments SET position = position + 1 WHERE job_id = ?1 AND position > ?2", job_id,
                       left.position),
          "push down positions");
  // The right half comes from the same stream as the left: a meeting's microphone or system-audio
  // segment must not turn into a mixed one by being split.
  TRY_CTX(conn.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, "
                       "words_json, source, edited, edit_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 1)",
                       job_id, left.position + 1, request.right_start_seconds, request.right_end_seconds,
                       request.right_speaker_key, request.right_text, request.right_words_json, left.source),
          "insert right");
  // right_edit_version is not assigned below: its initial value of 1 has to agree with the literal
  // edit_version 1 in the INSERT above.
  SplitSegmentResult result;
  // Must be read before any further insert, since highlight copies inserted later would change the
  // connection's last row id.
  result.right_id = conn.last_insert_rowid();
  // Counted in UTF-16 code units, the unit of the stored offsets, not in bytes: "Hi 😀" gives 5,
  // because the emoji takes two units.
  const std::int64_t cut = utf16_length(request.left_text);
  const SegmentText before{request.left_id, stored};
  // Left comes before right because list order is text order. follow_redactions, which takes lists
  // of this shape, joins them without a separator: with a left text of 6 units, a redaction placed
  // at [4, 8) becomes [4, 6) on the left and a copy at [0, 2) on the right.
  const std::array<SegmentText, 2> after{SegmentText{request.left_id, request.left_text},
                                         SegmentText{result.right_id, request.right_text}};
  result.left_edit_version =
      TRY_CTX(write_joined_text(conn, job_id, request.left_id, request.left_text, request.left_words_json,
                                request.left_end_seconds, std::span(&before, 1), after),
              "update left");
  TRY(divide_highlights(conn, job_id, request.left_id, result.right_id, cut, utf16_length(request.right_text)));
  TRY_CTX(tx.commit(), "commit split tx");
  return result;
}

// Runs the connection form as a named database step; the inner call resolves to the Conn overload,
// so no splitting logic lives here.
Result<SplitSegmentResult> split_segment(const db::DbState& db, const SplitSegmentRequest& request) {
  return run_db_step("split_segment", [&] {
    return db.with([&](db::Conn& conn) { return split_segment(conn, request); });
  });
}

// Folds the right segment into the left, which keeps its id, and returns the left's edit counter.
// The lengths in the request are checked against the merged text before the transaction opens.
Result<std::int64_t> merge_segments(db::Conn& conn, const MergeSegmentsRequest& request) {
  TRY(check_words_json(request.merged_words_json, "the merged word list"));
  if (request.left_text_len < 0) return err("The left text length cannot be negative.");
  if (request.joiner_len < 0) return err("The joiner length cannot be negative.");
  const std::int64_t merged_length = utf16_length(request.merged_text);
  // Where the right text begins in the merged text. With a left length of 5 and a joiner of 1 the
  // shift is 6, so a right highlight at [0, 4) belongs at [6, 10).
  const std::int64_t shift = request.left_text_len + request.joiner_len;
  // Equality is allowed: it means nothing follows the joiner, as when the right text is empty.
  if (shift > merged_length)
    return err(fmt::format("The left text and joiner ({}) are longer than the merged text ({}).", shift,
                           merged_length));
  const std::string_view job_id = request.job_id;

  auto tx = TRY_CTX(db::Tx::begin(conn), "begin merge_segments tx");
  // Kept for closing the gap at the end, when the right row is gone and its position can no longer
  // be read.
  const auto right_position = TRY_CTX(read_position(conn, job_id, request.right_id), "read right position");
  // Only success matters here; the position itself is dropped, since the left row does not move.
  TRY_CTX(read_position(conn, job_id, request.left_id), "read left position");
  TRY(check_edit_version(conn, job_id, request.left_id, request.expected_edit_version));
  TRY(check_edit_version(conn, job_id, request.right_id, request.expected_right_edit_version));
  // The stored texts the window merged, read before any write: the merged text may carry words
  // typed just before, and is diffed against them like any other edit.
  const std::string left_text = TRY_CTX(read_text(conn, job_id, request.left_id), "read left position");
  const std::string right_text = TRY_CTX(read_text(conn, job_id, request.right_id), "read right position");
  // The joiner is in neither old text, so a diff of "Hello" and "there" against "Hello there" sees
  // the blank as an insertion.
  const std::array<SegmentText, 2> before{SegmentText{request.left_id, left_text},
                                          SegmentText{request.right_id, right_text}};
  const SegmentText after{request.left_id, request.merged_text};
  // The left's highlights keep their offsets; the right's are carried below.
  TRY_CTX(write_joined_text(conn, job_id, request.left_id, request.merged_text, request.merged_words_json,
                            request.merged_end_seconds, before, std::span(&after, 1)),
          "update merged left");
  // Loaded and copied while the right row still exists, because deleting that row also removes
  // what refers to it.
  const auto carried = TRY(load_highlights(conn, request.right_id, "merge"));
  for (const auto& h : carried)
    TRY_CTX(insert_copy(conn, job_id, request.left_id, place_for_merge(h.range, shift, merged_length), h),
            "insert merged highlight");
  TRY_CTX(conn.execute("DELETE FROM segments WHERE id = ?1 AND job_id = ?2", request.right_id, job_id), "delete right");
  // Closes the gap left by the deleted row: if the right row stood at 2, rows 3 and 4 become 2 and
  // 3.
  TRY_CTX(conn.execute("UPDATE segments SET position = position - 1 WHERE job_id = ?1 AND position > ?2", job_id,
                       right_position),
          "pull up positions");
  // Read after the writes and before the commit, so the caller gets the counter this merge
  // produced and can send it as the expected version of its next edit.
  const auto version = TRY_CTX(read_edit_version(conn, job_id, request.left_id), "read merged edit_version");
  TRY_CTX(tx.commit(), "commit merge tx");
  return version;
}

Result<std::int64_t> merge_segments(const db::DbState& db, const MergeSegmentsRequest& request) {
  return run_db_step("merge_segments", [&] {
    return db.with([&](db::Conn& conn) { return merge_segments(conn, request); });
  });
}

}  // namespace talvora_offline_lib::editing
