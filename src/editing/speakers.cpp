/*
 * Edits the speaker rows of a job and the speaker key its segments carry. The edits that touch
 * segments open a transaction, compare edit counters before writing and commit last, so an early
 * return leaves the stored data as it was. Adding, renaming and pruning are one statement each and
 * leave the segments' counters untouched.
 */
#include "editing/speakers.hpp"

#include <fmt/format.h>

#include "db/tx.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::editing {
namespace {

std::string changed_since_loaded(std::int64_t segment_id, std::int64_t current, std::int64_t expected) {
  return fmt::format(
      "Segment {} was changed since it was loaded (edit version {}, expected {}). Reload the transcript and try again.",
      segment_id, current, expected);
}

// The segment's counter, or none when the job has no such segment.
Result<std::optional<std::int64_t>> read_edit_version(db::Conn& conn, const std::string& job_id,
                                                      std::int64_t segment_id) {
  auto st = TRY(conn.prepare("SELECT edit_version FROM segments WHERE id = ?1 AND job_id = ?2"));
  TRY(st.bind_all(segment_id, job_id));
  // A missing segment is a success without a value here, which lets each caller answer it with its
  // own message.
  if (!TRY(st.step())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(st.get<std::int64_t>(0)));
}

// COUNT(*) gives one row even when nothing matches, so the answer rests on the number and not on
// whether a row came back.
Result<bool> speaker_exists(db::Conn& conn, const std::string& job_id, const std::string& key) {
  auto st = TRY(conn.prepare("SELECT COUNT(*) FROM speakers WHERE job_id = ?1 AND speaker_key = ?2"));
  TRY(st.bind_all(job_id, key));
  if (!TRY(st.step())) return false;
  return TRY(st.get<std::int64_t>(0)) > 0;
}

// Stops at the first segment that is gone or has moved on; an empty list passes. The match is
// exact, so a stored counter lower than the expected one is refused too.
Status check_versions(db::Conn& conn, const std::string& job_id, std::span<const SegmentVersion> expected) {
  for (const auto& e : expected) {
    const auto current = TRY_CTX(read_edit_version(conn, job_id, e.segment_id), "check segment versions");
    if (!current) {
      return err(fmt::format("Segment {} is no longer in this transcript. Reload the transcript and try again.",
                             e.segment_id));
    }
    if (*current != e.edit_version) return err(changed_since_loaded(e.segment_id, *current, e.edit_version));
  }
  return {};
}

}  // namespace

Status add_speaker(db::Conn& conn, const std::string& job_id, const std::string& speaker_key,
                   const std::string& display_name, const std::optional<std::string>& color) {
  // A plain INSERT, so a key already taken fails instead of replacing the existing speaker. Only
  // the display name is cleaned; the key is stored as given because later lookups compare it
  // exactly.
  TRY_CTX(conn.execute("INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES (?1, ?2, ?3, ?4)",
                       job_id, speaker_key, util::strip_invisible_controls(display_name), color),
          "add speaker {}", speaker_key);
  return {};
}

Status rename_speaker(db::Conn& conn, const std::string& job_id, const std::string& speaker_key,
                      const std::string& display_name) {
  const auto changed =
      TRY_CTX(conn.execute("UPDATE speakers SET display_name = ?3 WHERE job_id = ?1 AND speaker_key = ?2", job_id,
                           speaker_key, util::strip_invisible_controls(display_name)),
              "rename speaker {}", speaker_key);
  // SQLite counts the rows matched, even if their value stays the same, so zero means there is no
  // such speaker and renaming to the current name succeeds.
  if (changed == 0) {
    return err(fmt::format("rename_speaker: no row for job_id={} speaker_key={}", job_id, speaker_key));
  }
  return {};
}

Result<std::int64_t> update_segment_speaker(db::Conn& conn, const std::string& job_id, std::int64_t segment_id,
                                            const std::string& speaker_key,
                                            std::optional<std::int64_t> expected_edit_version) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin update_segment_speaker tx");
  if (expected_edit_version) {
    const auto current = TRY_CTX(read_edit_version(conn, job_id, segment_id), "update segment speaker {}", segment_id);
    // A segment that does not exist passes this test and is reported by the update below, which
    // then changes no row. With a stored counter of 5 and an expected 4 the edit stops here; with
    // 4 and 4 it goes on and answers 5.
    if (current && *current != *expected_edit_version) {
      return err(changed_since_loaded(segment_id, *current, *expected_edit_version));
    }
  }
  const auto changed = TRY_CTX(conn.execute("UPDATE segments SET speaker_key = ?3, edited = 1, "
                                            "edit_version = edit_version + 1 WHERE id = ?1 AND job_id = ?2",
                                            segment_id, job_id, speaker_key),
                               "update segment speaker {}", segment_id);
  if (changed == 0) {
    return err(fmt::format("update_segment_speaker: no row for job_id={} segment_id={}", job_id, segment_id));
  }
  // Read back before the commit, so the answer is the counter this edit produced and not one
  // raised by a later edit.
  const auto version = TRY_CTX(read_edit_version(conn, job_id, segment_id), "read edit_version");
  if (!version) return err("read edit_version: the segment is gone");
  TRY_CTX(tx.commit(), "commit update_segment_speaker tx");
  return *version;
}

Result<std::uint32_t> merge_speakers(db::Conn& conn, const std::string& job_id, const std::string& src,
                                     const std::string& dst, std::span<const SegmentVersion> expected) {
  // Merging a speaker into itself would leave its segments in place and then delete the row they
  // refer to, so it is refused before anything is opened.
  if (src == dst) return err(fmt::format("merge_speakers: src and dst are the same ({})", src));
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin merge_speakers tx");
  if (!TRY_CTX(speaker_exists(conn, job_id, src), "check src speaker")) {
    return err(fmt::format("merge_speakers: src speaker_key={} not found in job_id={}", src, job_id));
  }
  if (!TRY_CTX(speaker_exists(conn, job_id, dst), "check dst speaker")) {
    return err(fmt::format("merge_speakers: dst speaker_key={} not found in job_id={}", dst, job_id));
  }
  // Has to come before the reassignment, which raises the counters being compared. Only the listed
  // segments are checked, while the update moves every segment of `src`, listed or not.
  TRY(check_versions(conn, job_id, expected));
  const auto moved = TRY_CTX(conn.execute("UPDATE segments SET speaker_key = ?3, edited = 1, "
                                          "edit_version = edit_version + 1 WHERE job_id = ?1 AND speaker_key = ?2",
                                          job_id, src, dst),
                             "reassign segments {} → {}", src, dst);
  // By now no segment of the job carries `src`, so removing its row leaves none pointing at a
  // deleted speaker.
  TRY_CTX(conn.execute("DELETE FROM speakers WHERE job_id = ?1 AND speaker_key = ?2", job_id, src),
          "delete src speaker {}", src);
  TRY_CTX(tx.commit(), "commit merge_speakers tx");
  return static_cast<std::uint32_t>(moved);
}

// Compares against the keys in use at the moment of the statement, so it belongs after edits that
// take segments away from a speaker. A job without segments loses all its speaker rows.
Result<std::uint32_t> prune_orphan_speakers(db::Conn& conn, const std::string& job_id) {
  const auto removed = TRY_CTX(conn.execute("DELETE FROM speakers WHERE job_id = ?1 AND speaker_key NOT IN ( "
                                            "SELECT DISTINCT speaker_key FROM segments WHERE job_id = ?1 )",
                                            job_id),
                               "prune orphan speakers for job {}", job_id);
  return static_cast<std::uint32_t>(removed);
}

}  // namespace talvora_offline_lib::editing
