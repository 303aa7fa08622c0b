/*
 * Saves edited segment text and keeps the redactions and highlights that point into it in step.
 * Both requests, a plain update and a deletion across segments, open a transaction and end up in
 * write_segment_text, which reads the old text, updates the row, lets redactions and highlights
 * follow the change and then calls the saved hook. The old text has to be read before the update
 * overwrites it. Version checks come before the first write, and an error on the way returns
 * before the commit. The only state shared between calls is the hook pointer.
 */
#include "editing/segment_edits.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "db/tx.hpp"
#include "editing/db_step.hpp"
#include "editing/edit_version_check.hpp"
#include "editing/highlight_shift.hpp"
#include "editing/segment_rows.hpp"
#include "editing/text_follow.hpp"
#include "editing/words_json_check.hpp"
#include "util/json_fields.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::editing {
namespace {

constexpr auto kHighlightOffsetsFields =
    json::fields<HighlightOffsets>("struct HighlightOffsets", json::required("id", &HighlightOffsets::id),
                                   json::required("start_char", &HighlightOffsets::start_char),
                                   json::required("end_char", &HighlightOffsets::end_char));

constexpr auto kUpdateSegmentFields = json::fields<UpdateSegmentRequest>(
    "struct UpdateSegmentRequest", json::required("job_id", &UpdateSegmentRequest::job_id),
    json::required("segment_id", &UpdateSegmentRequest::segment_id),
    json::required("text", &UpdateSegmentRequest::text),
    json::required("words_json", &UpdateSegmentRequest::words_json),
    json::defaulted("highlights", &UpdateSegmentRequest::highlights),
    json::optional("expected_edit_version", &UpdateSegmentRequest::expected_edit_version));

// expected_removed_edit_versions pairs with removed_ids by index; delete_across_segments refuses
// lists of different length.
constexpr auto kDeleteAcrossFields = json::fields<DeleteAcrossSegmentsRequest>(
    "struct DeleteAcrossSegmentsRequest", json::required("job_id", &DeleteAcrossSegmentsRequest::job_id),
    json::required("head_id", &DeleteAcrossSegmentsRequest::head_id),
    json::required("removed_ids", &DeleteAcrossSegmentsRequest::removed_ids),
    json::required("merged_text", &DeleteAcrossSegmentsRequest::merged_text),
    json::required("merged_words_json", &DeleteAcrossSegmentsRequest::merged_words_json),
    json::required("merged_end_seconds", &DeleteAcrossSegmentsRequest::merged_end_seconds),
    json::optional("expected_edit_version", &DeleteAcrossSegmentsRequest::expected_edit_version),
    json::optional("expected_removed_edit_versions", &DeleteAcrossSegmentsRequest::expected_removed_edit_versions));

// Null means no hook. It is atomic because it may be set while another thread is saving.
std::atomic<SegmentSavedHook> g_segment_saved{nullptr};

struct StoredText {
  std::string text;
  std::int64_t edit_version = 0;
  std::int64_t position = 0;
  std::string words_json;
};

// The segment's text, counter and position; none when the job has no such segment.
Result<std::optional<StoredText>> read_stored_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  // The column order matches the member order of StoredText, which is filled by position. Asking
  // for the job as well makes a segment id from another job read as missing.
  auto st = TRY(
      conn.prepare("SELECT text, edit_version, position, words_json FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  if (!TRY(st.step())) return std::optional<StoredText>();
  return std::optional<StoredText>(StoredText{TRY(st.get<std::string>(0)), TRY(st.get<std::int64_t>(1)),
                                              TRY(st.get<std::int64_t>(2)), TRY(st.get<std::string>(3))});
}

// The row of a text write; write_segment_text's errors without the follow-ups'. The words are
// checked when they are new: a list the write leaves as stored is not its to refuse.
Result<std::int64_t> update_segment_edit(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                         std::string_view text, std::string_view words_json, bool words_are_new,
                                         std::optional<std::int64_t> expected_edit_version,
                                         std::optional<double> end_seconds) {
  if (words_are_new) TRY(check_words_json(words_json));
  // Runs before the UPDATE because that statement raises the counter itself. The caller's
  // transaction has to cover both.
  TRY(check_edit_version(conn, job_id, segment_id, expected_edit_version));
  // The new version comes back from the UPDATE itself, without a second look-up of the row.
  auto update = [&]() -> Result<std::optional<std::int64_t>> {
    // A null end time keeps the stored one through COALESCE. The counter is raised in SQL from the
    // stored value, so a row at version 3 returns 4.
    auto st = TRY(conn.prepare("UPDATE segments SET text = ?3, words_json = ?4, "
                               "end_seconds = COALESCE(?5, end_seconds), edited = 1, "
                               "edit_version = edit_version + 1 WHERE id = ?1 AND job_id = ?2 RETURNING edit_version"));
    TRY(st.bind_all(segment_id, job_id, text, words_json, end_seconds));
    // No returned row means that nothing matched the id and job; the caller below turns this into
    // an error.
    if (!TRY(st.step())) return std::optional<std::int64_t>();
    const auto version = TRY(st.get<std::int64_t>(0));
    // RETURNING hands out its row before the statement is done. Stepping until no row is left
    // completes it and brings up any late error.
    while (TRY(st.step())) {
    }
    return std::optional<std::int64_t>(version);
  };
  const auto version = TRY_CTX(update(), "update segment {}", segment_id);
  if (!version) return err(fmt::format("update_segment_edit: no row for job_id={} segment_id={}", job_id, segment_id));
  return *version;
}

}  // namespace

// One hook serves the whole process: a new one replaces the old, and null turns it off.
void set_segment_saved_hook(SegmentSavedHook hook) { g_segment_saved.store(hook); }

Status decode_json(const json::Value& v, HighlightOffsets& out) {
  return json::decode_fields(v, out, kHighlightOffsetsFields);
}
Status decode_json(const json::Value& v, UpdateSegmentRequest& out) {
  return json::decode_fields(v, out, kUpdateSegmentFields);
}
Status decode_json(const json::Value& v, DeleteAcrossSegmentsRequest& out) {
  return json::decode_fields(v, out, kDeleteAcrossFields);
}

nlohmann::ordered_json edit_version_json(std::int64_t edit_version) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["edit_version"] = edit_version;
  return o;
}

// Makes several dependent writes without opening a transaction, so the caller must hold one;
// otherwise a failure in a later step would leave the new text with old offsets.
Result<std::int64_t> write_segment_text(db::Conn& conn, const SegmentTextWrite& write) {
  const auto before =
      TRY_CTX(read_stored_text(conn, write.job_id, write.segment_id), "read segment text {}", write.segment_id);
  // The comparison is on the raw JSON text, so the same words with different spacing count as new
  // and are checked. A missing row counts as new too.
  const bool words_are_new = !before || before->words_json != write.words_json;
  const auto version = TRY(update_segment_edit(conn, write.job_id, write.segment_id, write.text, write.words_json,
                                               words_are_new, write.expected_edit_version, write.end_seconds));
  // The row was there for the update, so it was there for the read before it.
  const SegmentText stored{write.segment_id, before ? std::string_view(before->text) : std::string_view()};
  const SegmentText written{write.segment_id, write.text};
  // A joined write passes the texts of all the segments involved. Otherwise the single stored and
  // written texts form one-element spans, which view locals that live until the end of this
  // function.
  const bool joined = !write.joined_before.empty();
  const auto changes = TRY(follow_redactions(conn, write.job_id, joined ? write.joined_before : std::span(&stored, 1),
                                             joined ? write.joined_after : std::span(&written, 1)));
  // Uses the text changes found while following the redactions. Joined writes are left out, so
  // their caller has to deal with the highlights, as delete_across_segments does.
  if (write.highlights == HighlightRule::follow && !joined)
    TRY(shift_highlights(conn, write.job_id, write.segment_id, changes, write.placed_highlights));
  // The pointer is loaded once, so the test and the call use the same hook even if it is replaced
  // in between. The hook works on the open transaction's connection, and its error fails the whole
  // write.
  if (const SegmentSavedHook hook = g_segment_saved.load(); hook && write.run_saved_hook)
    TRY(hook(conn, write.job_id, write.segment_id));
  return version;
}

// Passes no expected version, so callers that need the check make it beforehand. Highlights are
// kept as they are.
Result<std::int64_t> write_joined_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                       std::string_view text, std::string_view words_json, double end_seconds,
                                       std::span<const SegmentText> before, std::span<const SegmentText> after) {
  return write_segment_text(conn, {.job_id = job_id,
                                   .segment_id = segment_id,
                                   .text = text,
                                   .words_json = words_json,
                                   .end_seconds = end_seconds,
                                   .highlights = HighlightRule::keep,
                                   .joined_before = before,
                                   .joined_after = after});
}

// Highlight offsets count UTF-16 units, not bytes or characters: a letter followed by an emoji
// outside the basic plane has length 3.
Result<std::int64_t> update_segment(db::Conn& conn, const UpdateSegmentRequest& request) {
  // Offsets are checked against the new text before anything is written; rows stored earlier
  // without this check are clamped by their readers.
  const std::int64_t length = utf16_length(request.text);
  for (const auto& h : request.highlights) TRY(check_range(h.id, {h.start_char, h.end_char}, length));

  auto tx = TRY_CTX(db::Tx::begin(conn), "begin update_segment tx");
  // The editor sends where its highlights now stand; they are stored as sent, and the others
  // follow the text.
  std::vector<std::int64_t> placed;
  // These ids tell the highlight shift which ones the editor has already placed, so they are not
  // moved a second time.
  placed.reserve(request.highlights.size());
  for (const auto& h : request.highlights) placed.push_back(h.id);
  const auto version = TRY(write_segment_text(conn, {.job_id = request.job_id,
                                                     .segment_id = request.segment_id,
                                                     .text = request.text,
                                                     .words_json = request.words_json,
                                                     .expected_edit_version = request.expected_edit_version,
                                                     .placed_highlights = placed}));
  // Matching on job and segment as well means that an id belonging elsewhere changes no row; that
  // is not reported as an error.
  for (const auto& h : request.highlights) {
    auto move = TRY_CTX(conn.prepare("UPDATE highlights SET start_char = ?4, end_char = ?5 WHERE id = ?1 AND "
                                     "job_id = ?2 AND segment_id = ?3"),
                        "prepare update_highlight_offsets");
    TRY_CTX(move.bind_all(h.id, request.job_id, request.segment_id, h.start_char, h.end_char),
            "update_highlight_offsets {}", h.id);
    TRY_CTX(move.exec(), "update_highlight_offsets {}", h.id);
  }
  TRY_CTX(tx.commit(), "commit update_segment tx");
  return version;
}

// Borrows a connection from the database state and runs the overload above on it. The request is
// captured by reference, so it must outlive the call.
Result<std::int64_t> update_segment(const db::DbState& db, const UpdateSegmentRequest& request) {
  return run_db_step("update_segment", [&] {
    return db.with([&](db::Conn& conn) { return update_segment(conn, request); });
  });
}

Result<std::int64_t> delete_across_segments(db::Conn& conn, const DeleteAcrossSegmentsRequest& request) {
  // Checked before the transaction opens, and even when the list equals the stored one, which the
  // later write would let through unchecked.
  TRY(check_words_json(request.merged_words_json));
  const auto& expected_removed = request.expected_removed_edit_versions;
  // The version loop below indexes this list with positions from removed_ids, so the lengths have
  // to agree.
  if (expected_removed && expected_removed->size() != request.removed_ids.size())
    return err("expected_removed_edit_versions must give one version for each removed segment.");

  const std::string_view job_id = request.job_id;
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin delete_across_segments tx");
  // The position itself is dropped; the call is made for its error, ahead of any write.
  TRY_CTX(read_position(conn, job_id, request.head_id), "read head position");
  TRY(check_edit_version(conn, job_id, request.head_id, request.expected_edit_version));
  // Without expected versions the condition is false at once and no removed segment is checked.
  for (std::size_t i = 0; expected_removed && i < request.removed_ids.size(); ++i)
    TRY(check_edit_version(conn, job_id, request.removed_ids[i], (*expected_removed)[i]));

  // The stored texts, head first, then the removed segments in the job's order: the merged text is
  // what the selection left of them.
  std::vector<std::pair<std::int64_t, StoredText>> sources;
  if (auto head = TRY_CTX(read_stored_text(conn, job_id, request.head_id), "read head text"))
    sources.emplace_back(request.head_id, std::move(*head));
  std::vector<std::pair<std::int64_t, StoredText>> removed;
  for (const std::int64_t id : request.removed_ids) {
    if (id == request.head_id) continue;
    // An id without a row in this job adds no text.
    if (auto stored = TRY_CTX(read_stored_text(conn, job_id, id), "read removed segments"))
      removed.emplace_back(id, std::move(*stored));
  }
  // The request may list the ids in any order. Ids 9 and 7 at positions 5 and 4 become 7, 9, the
  // order in which their texts follow the head.
  std::stable_sort(removed.begin(), removed.end(),
                   [](const auto& a, const auto& b) { return a.second.position < b.second.position; });
  for (auto& r : removed) sources.push_back(std::move(r));
  // The entries only view the strings held in sources, so sources must stay alive and unchanged
  // until the joined write is done.
  std::vector<SegmentText> before;
  for (const auto& [id, stored] : sources) before.push_back({id, stored.text});
  const SegmentText after{request.head_id, request.merged_text};
  // Several old texts go in and one new text comes out, under the head's id, so redactions from
  // all the sources can be followed into the merged text.
  TRY_CTX(write_joined_text(conn, job_id, request.head_id, request.merged_text, request.merged_words_json,
                            request.merged_end_seconds, before, std::span(&after, 1)),
          "update head");
  // The joined write left these highlights unshifted, so their offsets still count in the head's
  // old text.
  TRY_CTX(conn.execute("DELETE FROM highlights WHERE segment_id = ?1", request.head_id), "delete head highlights");
  // Has to come after the joined write, which still works with the removed segments' ids; rows
  // that hang off a segment id go with its row.
  for (const std::int64_t id : request.removed_ids)
    TRY_CTX(conn.execute("DELETE FROM segments WHERE id = ?1 AND job_id = ?2", id, job_id), "delete segment {}", id);
  // Removing positions 4 and 5 from 3, 4, 5, 6 leaves a gap between 3 and 6.
  TRY(renumber_positions(conn, job_id));
  // Read back from the row instead of taken from the joined write, so the answer is what is stored
  // after all the steps above.
  const auto version = TRY_CTX(read_edit_version(conn, job_id, request.head_id), "read head edit_version");
  TRY_CTX(tx.commit(), "commit delete_across_segments tx");
  return version;
}

Result<std::int64_t> delete_across_segments(const db::DbState& db, const DeleteAcrossSegmentsRequest& request) {
  return run_db_step("delete_across_segments", [&] {
    return db.with([&](db::Conn& conn) { return delete_across_segments(conn, request); });
  });
}

}  // namespace talvora_offline_lib::editing
