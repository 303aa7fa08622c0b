#include "preps/meeting_notes.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace talvora_offline_lib::preps {

Result<std::optional<std::string>> get_notes(db::Conn& conn, std::string_view job_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT content_md FROM meeting_notes WHERE job_id = ?1"));
    TRY(st.bind_all(job_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  };
  auto notes = read();
  if (!notes) return err(fmt::format("get_notes {}: {}", job_id, notes.error()));
  return notes;
}

Result<std::int64_t> set_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md) {
  const std::int64_t now = util::now_ms();
  std::optional<std::string_view> value;
  if (!notes_md.empty()) value = notes_md;
  auto changed = conn.execute(
      "UPDATE jobs SET enhanced_notes_md = ?2, enhanced_notes_generated_at = ?3, updated_at = ?3 WHERE id = ?1",
      job_id, value, now);
  if (!changed) return err(fmt::format("set enhanced notes {}: {}", job_id, changed.error()));
  if (*changed == 0) return err(fmt::format("job not found: {}", job_id));
  return now;
}

}  // namespace talvora_offline_lib::preps
