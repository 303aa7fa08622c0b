/*
 * Removes outdated meeting-note drafts in two passes within one transaction: old rows are listed
 * first, then each is deleted unless its recording folder is found. The outer function holds the
 * database guard throughout, folder checks included, and turns a failure into a log warning.
 */
#include "startup/stale_drafts.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::startup {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib";

// Only a plain file name can be a recording's folder; anything else (empty, "..", a path) never
// names one, so its draft cannot be waiting for a recording.
bool recording_folder_exists(const std::filesystem::path& recordings_dir, const std::string& recording_id) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  if (recording_id.empty() || recording_id == "." || recording_id == ".." ||
      recording_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return false;
  }
  std::error_code ec;
  // A missing folder gives false with `ec` clear, whereas a denied lookup sets `ec`.
  const bool exists = std::filesystem::exists(recordings_dir / recording_id, ec);
  // A folder we cannot look at may still be there: keep the draft.
  return exists || ec;
}

}  // namespace

Result<std::int64_t> delete_stale_meeting_note_drafts(db::Conn& conn, const std::filesystem::path& recordings_dir,
                                                      std::int64_t now_ms) {
  // With now_ms 1,000,000,000 the cutoff is 395,200,000.
  const std::int64_t cutoff = now_ms - kStaleDraftAgeMs;
  auto tx = TRY(db::Tx::begin(conn, db::TxKind::immediate));
  // Ids are collected first so the SELECT is finished before rows of the same table are deleted.
  std::vector<std::string> candidates;
  {
    auto st = TRY(conn.prepare("SELECT recording_id FROM meeting_note_drafts WHERE updated_at < ?1"));
    TRY(st.bind_all(cutoff));
    while (TRY(st.step())) candidates.push_back(TRY(st.get<std::string>(0)));
  }
  std::int64_t deleted = 0;
  for (const std::string& id : candidates) {
    if (recording_folder_exists(recordings_dir, id)) continue;
    // Repeating the age test spares a newer row that shares the id.
    deleted += TRY(conn.execute("DELETE FROM meeting_note_drafts WHERE recording_id = ?1 AND updated_at < ?2", id,
                                cutoff));
  }
  TRY(tx.commit());
  return deleted;
}

void gc_stale_meeting_note_drafts(const db::DbState& db, const std::filesystem::path& data_dir, std::int64_t now_ms) {
  auto guard = db.lock();
  if (!guard) return;
  auto deleted = delete_stale_meeting_note_drafts(guard->conn(), data_dir / "recordings", now_ms);
  if (!deleted) {
    const std::string error = fmt::format("gc_drafts: {}", deleted.error());
    TLOG_WARN(kLogTarget, fmt::format("startup meeting-note draft gc: {}", error));
    return;
  }
  if (*deleted > 0) TLOG_INFO(kLogTarget, fmt::format("startup: gc'd {} stale meeting-note drafts", *deleted));
}

}  // namespace talvora_offline_lib::startup
