#include "editing/segment_edits.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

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

constexpr auto kDeleteAcrossFields = json::fields<DeleteAcrossSegmentsRequest>(
    "struct DeleteAcrossSegmentsRequest", json::required("job_id", &DeleteAcrossSegmentsRequest::job_id),
    json::required("head_id", &DeleteAcrossSegmentsRequest::head_id),
    json::required("removed_ids", &DeleteAcrossSegmentsRequest::removed_ids),
    json::required("merged_text", &DeleteAcrossSegmentsRequest::merged_text),
    json::required("merged_words_json", &DeleteAcrossSegmentsRequest::merged_words_json),
    json::required("merged_end_seconds", &DeleteAcrossSegmentsRequest::merged_end_seconds),
    json::optional("expected_edit_version", &DeleteAcrossSegmentsRequest::expected_edit_version),
    json::optional("expected_removed_edit_versions", &DeleteAcrossSegmentsRequest::expected_removed_edit_versions));

std::atomic<SegmentSavedHook> g_segment_saved{nullptr};

struct StoredText {
  std::string text;
  std::int64_t edit_version = 0;
  std::int64_t position = 0;
  std::string words_json;
};

// The segment's text, counter and position; none when the job has no such segment.
Result<std::optional<StoredText>> read_stored_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  auto st = TRY(
      conn.prepare("SELECT text, edit_version, position, words_json FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  if (!TRY(st.step())) return std::optional<StoredText>();
  return std::optional<StoredText>(StoredText{TRY(st.get<std::string>(0)), TRY(st.get<std::int64_t>(1)),
                                              TRY(st.get<std::int64_t>(2)), TRY(st.get<std::string>(3))});
}

// The byte length of what `a` and `b` end with, in whole characters and at most `limit` bytes.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && n < limit && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[a.size() - n]) & 0xC0) == 0x80) --n;
  return n;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The segment of `removed_ids` that stood last in the job: the one whose end the head keeps.
Result<std::optional<std::pair<std::int64_t, StoredText>>> last_removed(db::Conn& conn,
                                                                       const DeleteAcrossSegmentsRequest& request) {
  std::optional<std::pair<std::int64_t, StoredText>> last;
  for (const std::int64_t id : request.removed_ids) {
    if (id == request.head_id) continue;
    auto stored = TRY(read_stored_text(conn, request.job_id, id));
    if (stored && (!last || stored->position > last->second.position)) last.emplace(id, std::move(*stored));
  }
  return last;
}

// The row of a text write; write_segment_text's errors without the follow-ups'. The words are
// checked when they are new: a list the write leaves as stored is not its to refuse.
Result<std::int64_t> update_segment_edit(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                         std::string_view text, std::string_view words_json, bool words_are_new,
                                         std::optional<std::int64_t> expected_edit_version,
                                         std::optional<double> end_seconds) {
  if (words_are_new) TRY(check_words_json(words_json));
  TRY(check_edit_version(conn, job_id, segment_id, expected_edit_version));
  // The new version comes back from the UPDATE itself, without a second look-up of the row.
  auto update = [&]() -> Result<std::optional<std::int64_t>> {
    auto st = TRY(conn.prepare("UPDATE segments SET text = ?3, words_json = ?4, "
                               "end_seconds = COALESCE(?5, end_seconds), edited = 1, "
                               "edit_version = edit_version + 1 WHERE id = ?1 AND job_id = ?2 RETURNING edit_version"));
    TRY(st.bind_all(segment_id, job_id, text, words_json, end_seconds));
    if (!TRY(st.step())) return std::optional<std::int64_t>();
    const auto version = TRY(st.get<std::int64_t>(0));
    while (TRY(st.step())) {
    }
    return std::optional<std::int64_t>(version);
  };
  const auto version = TRY_CTX(update(), "update segment {}", segment_id);
  if (!version) return err(fmt::format("update_segment_edit: no row for job_id={} segment_id={}", job_id, segment_id));
  return *version;
}

}  // namespace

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

Result<std::int64_t> write_segment_text(db::Conn& conn, const SegmentTextWrite& write) {
  const auto before =
      TRY_CTX(read_stored_text(conn, write.job_id, write.segment_id), "read segment text {}", write.segment_id);
  const bool words_are_new = !before || before->words_json != write.words_json;
  const auto version = TRY(update_segment_edit(conn, write.job_id, write.segment_id, write.text, write.words_json,
                                               words_are_new, write.expected_edit_version, write.end_seconds));
  // The row was there for the update, so it was there for the read before it.
  const TextChange whole = text_change(before ? before->text : std::string(), write.text);
  const std::span<const TextChange> changes = write.changes.empty() ? std::span(&whole, 1) : write.changes;
  TRY(move_redactions(conn, write.job_id, write.segment_id, changes, version - 1, version));
  if (write.highlights == HighlightRule::follow) TRY(shift_highlights(conn, write.job_id, write.segment_id, changes));
  if (const SegmentSavedHook hook = g_segment_saved.load(); hook && write.run_saved_hook)
    TRY(hook(conn, write.job_id, write.segment_id));
  return version;
}

Result<std::int64_t> write_joined_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                       std::string_view text, std::string_view words_json, double end_seconds) {
  return write_segment_text(conn, {.job_id = job_id,
                                   .segment_id = segment_id,
                                   .text = text,
                                   .words_json = words_json,
                                   .end_seconds = end_seconds,
                                   .highlights = HighlightRule::keep});
}

Result<std::int64_t> update_segment(db::Conn& conn, const UpdateSegmentRequest& request) {
  // Offsets are checked against the new text before anything is written; rows stored earlier
  // without this check are clamped by their readers.
  const std::int64_t length = utf16_length(request.text);
  for (const auto& h : request.highlights) TRY(check_range(h.id, {h.start_char, h.end_char}, length));

  auto tx = TRY_CTX(db::Tx::begin(conn), "begin update_segment tx");
  // The editor sends where its highlights now stand; they are stored as sent.
  const auto version = TRY(write_segment_text(conn, {.job_id = request.job_id,
                                                     .segment_id = request.segment_id,
                                                     .text = request.text,
                                                     .words_json = request.words_json,
                                                     .expected_edit_version = request.expected_edit_version,
                                                     .highlights = HighlightRule::keep}));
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

Result<std::int64_t> update_segment(const db::DbState& db, const UpdateSegmentRequest& request) {
  return run_db_step("update_segment", [&] {
    return db.with([&](db::Conn& conn) { return update_segment(conn, request); });
  });
}

Result<std::int64_t> delete_across_segments(db::Conn& conn, const DeleteAcrossSegmentsRequest& request) {
  TRY(check_words_json(request.merged_words_json));
  const auto& expected_removed = request.expected_removed_edit_versions;
  if (expected_removed && expected_removed->size() != request.removed_ids.size())
    return err("expected_removed_edit_versions must give one version for each removed segment.");

  const std::string_view job_id = request.job_id;
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin delete_across_segments tx");
  TRY_CTX(read_position(conn, job_id, request.head_id), "read head position");
  TRY(check_edit_version(conn, job_id, request.head_id, request.expected_edit_version));
  for (std::size_t i = 0; expected_removed && i < request.removed_ids.size(); ++i)
    TRY(check_edit_version(conn, job_id, request.removed_ids[i], (*expected_removed)[i]));

  const auto head = TRY_CTX(read_stored_text(conn, job_id, request.head_id), "read head text");
  const auto last = TRY_CTX(last_removed(conn, request), "read removed segments");
  const auto written = TRY_CTX(write_joined_text(conn, job_id, request.head_id, request.merged_text,
                                                 request.merged_words_json, request.merged_end_seconds),
                               "update head");
  TRY_CTX(conn.execute("DELETE FROM highlights WHERE segment_id = ?1", request.head_id), "delete head highlights");
  // The head now ends with what the selection left of the last removed segment: its redactions
  // there move to the head before the segment goes.
  if (last && head) {
    const std::string_view merged = request.merged_text;
    const std::string_view from = last->second.text;
    const std::size_t kept = common_suffix(from, merged, merged.size() - common_prefix(head->text, merged));
    TRY(carry_redactions(conn, job_id, last->first, last->second.edit_version, request.head_id, written,
                         {utf16_length(from), utf16_length(from.substr(from.size() - kept)), utf16_length(merged)}));
  }
  for (const std::int64_t id : request.removed_ids)
    TRY_CTX(conn.execute("DELETE FROM segments WHERE id = ?1 AND job_id = ?2", id, job_id), "delete segment {}", id);
  TRY(renumber_positions(conn, job_id));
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
