/*
 * Lists the jobs' titles, each with a lower-case text to match against, and keeps the list until
 * the database changes. read_job_titles scans the table once; JobTitleCache::titles compares the
 * connection's change stamp with that of the kept list and scans again when they differ or when
 * there is no stamp.
 */
#include "assistant/job_title_cache.hpp"

#include <fmt/format.h>

#include "assistant/text_safety.hpp"
#include "meeting_ingest/scope.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::assistant {

std::string title_match_text(std::string_view name, std::string_view original_path) {
  return util::to_lower(fmt::format("{} {}", name, file_display_name(original_path)));
}

Result<std::vector<TitleEntry>> read_job_titles(db::Conn& conn) {
  // list_jobs's scan and sort, so jobs created in the same millisecond come in the same order.
  auto st = TRY_CTX(conn.prepare("SELECT id, name, original_path, folder_id, duration_seconds, CASE WHEN folder_id IS "
                                 "NULL THEN metadata_json END FROM jobs WHERE source_kind != 'app_doc' ORDER BY "
                                 "created_at DESC"),
                    "prepare list_job_titles");
  // A single text that is not valid UTF-8 fails the whole read, not just its row.
  auto text = [&](int col) -> Result<std::string> {
    std::string out = TRY(st.get<std::string>(col));
    if (!util::is_valid_utf8(out)) return err(fmt::format("column {}: invalid UTF-8", col));
    return out;
  };
  std::vector<TitleEntry> out;
  while (TRY_CTX(st.step(), "query list_job_titles")) {
    auto row = [&]() -> Result<TitleEntry> {
      TitleEntry e;
      JobTitle& t = e.title;
      t.id = TRY(text(0));
      t.name = TRY(text(1));
      t.original_path = TRY(text(2));
      if (!st.is_null(3)) t.folder_id = TRY(text(3));
      t.duration_seconds = TRY(st.get<std::optional<double>>(4));
      t.match_text = title_match_text(t.name, t.original_path);
      // Unfiled rows only: the assistant's own mark.
      if (const auto meta = TRY(st.get<std::optional<std::string>>(5)))
        e.assistant_mark = meeting_ingest::made_by_assistant(*meta);
      return e;
    };
    out.push_back(TRY_CTX(row(), "decode list_job_titles row"));
  }
  return out;
}

Result<JobTitleCache::Titles> JobTitleCache::titles(db::Conn& conn) {
  // Taken before the rows are read: a write in between leaves newer rows under an older stamp,
  // which costs one more scan. Taken afterwards, it could mark old rows as current.
  const std::optional<db::ChangeStamp> stamp = TRY(conn.change_stamp());
  std::lock_guard lock(mutex_);
  if (stamp && stamp_ == stamp) return titles_;
  // A failed scan returns here and leaves the kept list and its stamp as they were.
  Titles fresh = std::make_shared<const std::vector<TitleEntry>>(TRY(read_job_titles(conn)));
  // Read inside an open transaction: the rows may still roll back, so they are not kept.
  if (!stamp) return fresh;
  stamp_ = stamp;
  // Callers still holding the previous list keep it alive through their shared pointer.
  titles_ = fresh;
  return fresh;
}

}  // namespace talvora_offline_lib::assistant
