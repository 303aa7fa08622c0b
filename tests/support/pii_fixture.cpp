/*
 * Opens a library database in a temporary folder, holds its lock through each test, and gives
 * helpers that fill and query it over that connection.
 */
#include "support/pii_fixture.hpp"

#include "db/migrations.hpp"
#include "db/segments.hpp"

namespace pii_test {

void add_job(tl::db::Conn& c, const std::string& job_id, const std::vector<std::string>& texts) {
  auto r = c.execute(
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
      "created_at, updated_at) VALUES (?1, ?1, '/media/a.wav', 'en', 1, 2, 'whisper-small', 'done', 1000, 1000)",
      job_id);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure.
  ASSERT_TRUE(r) << r.error();
  std::vector<tl::db::Segment> segments;
  double t = 0.0;
  for (const auto& text : texts) {
    // Segments lie end to end, two seconds each: the third text runs from 4.0 to 6.0.
    segments.push_back({"SPEAKER_00", text, {}, "mixed", t, t + 2.0});
    t += 2.0;
  }
  auto w = tl::db::write_segments(c, job_id, segments);
  ASSERT_TRUE(w) << w.error();
}

std::int64_t segment_id(tl::db::Conn& c, const std::string& job_id, std::int64_t position) {
  auto st = c.prepare("SELECT id FROM segments WHERE job_id = ?1 AND position = ?2");
  // -1 stands for a failed query as well as for a missing row.
  if (!st || !st->bind_all(job_id, position) || !st->step().value_or(false)) return -1;
  return st->get<std::int64_t>(0).value_or(-1);
}

std::string scalar(tl::db::Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return "no row";
  if (st->is_null(0)) return "NULL";
  if (st->column_type(0) == tl::db::ColumnType::integer) return std::to_string(*st->get<std::int64_t>(0));
  return st->get<std::string>(0).value_or("?");
}

void Library::SetUp() {
  auto opened = tl::db::open_library(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  db_.emplace(std::move(*opened));
  auto g = db_->lock();
  ASSERT_TRUE(g) << g.error();
  // Held for the whole test because conn() reads through it; declared after db_, it is released
  // first.
  guard_.emplace(std::move(*g));
}

}  // namespace pii_test
