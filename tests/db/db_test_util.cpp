/*
 * Opens libraries at a chosen schema version, fills them with small rows and reads results back as
 * vectors that a test can compare in one line. Reading builds on column, which turns the first
 * column of a query into text; the column names and the schema versions come from it. Table names
 * and conditions are pasted into the SQL as they are, while row values are bound as parameters.
 */
#include "db/db_test_util.hpp"

#include <fmt/format.h>

#include <cstring>

namespace db_test {

db::DbState open_at(const std::filesystem::path& dir, std::int64_t version, db::MigrationObserver* observer) {
  return must(db::open_library(dir, {.target_version = version, .observer = observer}));
}

void exec(db::Conn& c, std::string_view sql) { must(c.exec_batch(sql)); }

std::int64_t count(db::Conn& c, std::string_view table, std::string_view where) {
  return scalar<std::int64_t>(c, fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, where));
}

// Reals use the shortest form, so 2.5 reads "2.5". Blobs become a fixed marker: their presence can
// be compared, their bytes cannot.
std::vector<std::string> column(db::Conn& c, std::string_view sql) {
  std::vector<std::string> out;
  auto st = must(c.prepare(sql));
  while (must(st.step())) {
    switch (st.column_type(0)) {
      case db::ColumnType::null: out.push_back("NULL"); break;
      case db::ColumnType::integer: out.push_back(std::to_string(must(st.get<std::int64_t>(0)))); break;
      case db::ColumnType::real: out.push_back(fmt::format("{}", must(st.get<double>(0)))); break;
      case db::ColumnType::text: out.push_back(must(st.get<std::string>(0))); break;
      case db::ColumnType::blob: out.push_back("<blob>"); break;
    }
  }
  return out;
}

std::vector<std::string> column_names(db::Conn& c, std::string_view table) {
  return column(c, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
}

std::vector<std::int64_t> versions(db::Conn& c) {
  std::vector<std::int64_t> out;
  for (const auto& v : column(c, "SELECT version FROM schema_version ORDER BY version")) out.push_back(std::stoll(v));
  return out;
}

// Both ends are included: 9 to 11 gives 9, 10, 11. A start above the end gives an empty vector.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto v = from; v <= to; ++v) out.push_back(v);
  return out;
}

void insert_job(db::Conn& c, std::string_view id, std::string_view original_path, std::int64_t updated_at) {
  must(c.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, "
                 "created_at, updated_at) VALUES (?1, ?1, ?2, 'en', 0, 2, 'done', 1, ?3)",
                 id, original_path, updated_at));
}

std::int64_t insert_segment(db::Conn& c, std::string_view job_id, std::int64_t position, std::string_view text) {
  // The position doubles as the start time, so position 3 runs from second 3 to second 4.
  must(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
                 "VALUES (?1, ?2, ?2, ?2 + 1, 'SPEAKER_00', ?3)",
                 job_id, position, text));
  return c.last_insert_rowid();
}

db::Blob vector_blob(std::size_t dims, float seed) {
  std::vector<float> values(dims);
  // With 4 dims and seed 1 the values are 1, 1.25, 1.5 and 1.75, so another seed shifts the whole
  // vector.
  for (std::size_t i = 0; i < dims; ++i) values[i] = seed + static_cast<float>(i) / static_cast<float>(dims);
  db::Blob out(dims * sizeof(float));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace db_test
