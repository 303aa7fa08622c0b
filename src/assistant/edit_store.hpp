#pragma once
// The assistant's edits in the library: a planned batch stored in one transaction (applied edits
// spliced into their segments, every edit recorded as a row of `assistant_edits`), and the user's
// decisions on those rows (accept, reject, keep, undo), each finding its words again near the
// remembered word number before it touches a segment. All functions run on a connection the caller
// holds.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/tool_host.hpp"
#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::assistant {

// The batch as one transaction: stale when the transcript's version differs from the base version;
// an applied edit whose words are no longer at its position fails the whole call ("edit {} no
// longer matches segment {}"). A held edit identical to one still open is not stored again.
Result<CommitOutcome> commit_edits_in(db::Conn& conn, const CommitRequest& request);

struct AssistantEdit {
  std::int64_t id = 0;
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t word_start = 0;
  std::string old_text;
  std::string new_text;
  std::string edit_class;
  std::optional<std::string> reason;
  std::optional<std::string> audio_check;
  std::string status;  // pending, applied, accepted, kept, rejected, undone, stale
  std::string client;
  std::string batch_id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> resolved_at;
  // The words either side of a deletion right after it was made (empty: the segment's edge).
  std::optional<std::string> left_before;
  std::optional<std::string> left_after;
};

// The fourteen keys of the front end, in table order.
nlohmann::ordered_json assistant_edit_json(const AssistantEdit& edit);

Result<std::vector<AssistantEdit>> load_job_assistant_edits(db::Conn& conn, std::string_view job_id);
Result<AssistantEdit> get_assistant_edit(db::Conn& conn, std::int64_t id, std::string_view expected_status);

// True when done, false when the edit went stale.
Result<bool> accept_assistant_edit(db::Conn& conn, std::int64_t id);
Result<bool> undo_assistant_edit(db::Conn& conn, std::int64_t id);
Status reject_assistant_edit(db::Conn& conn, std::int64_t id);
Status keep_assistant_edit(db::Conn& conn, std::int64_t id);

// After the user saved a segment's text: each applied edit of that segment follows what the
// segment now holds. One whose words are still there keeps "applied" (its word number moved to
// where they are now); one whose words the user replaced becomes "stale", so its undo never puts
// the old words over the user's.
Status follow_segment_save(db::Conn& conn, std::string_view job_id, std::int64_t segment_id);

// "done" or "stale"; error "unknown action {}".
Result<std::string> resolve_assistant_edit(db::Conn& conn, std::int64_t id, std::string_view action);
struct ResolveCounts {
  std::uint64_t done = 0;
  std::uint64_t stale = 0;
};
Result<ResolveCounts> resolve_all_assistant_edits(db::Conn& conn, std::string_view job_id, std::string_view action);

}  // namespace talvora_offline_lib::assistant
