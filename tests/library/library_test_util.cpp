#include "library_test_util.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "util/uuid.hpp"

namespace library_test {

void LibraryApp::SetUp() {
  // Before the back end starts its threads: nothing reads the environment while it changes.
  std::filesystem::create_directories(home());
  env_.set("HOME", home().string());
  // The random source is set up before the thread pools exist, so its exit-time clean-up runs
  // after theirs: folder ids are made on pool threads, whose per-thread random state would otherwise
  // outlive the library's clean-up and show as a leak.
  (void)tl::util::new_uuid_v4();
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
}

std::string LibraryApp::text(std::string_view sql) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return tl::err("no row");
    if (st.is_null(0)) return std::string("NULL");
    if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
    return st.get<std::string>(0);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : std::string();
}

void LibraryApp::insert_job(const std::string& id, const std::string& name, std::int64_t updated_at) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'auto', 0, 0, 'whisper-small', 'done', ?4, ?4)",
        id, name.empty() ? id : name, "/media/" + id + ".wav", updated_at);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

void LibraryApp::insert_folder(const std::string& id, const std::optional<std::string>& parent,
                               const std::string& name) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute(
        "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES (?1, ?2, ?3, 1000, 1000)", id,
        name.empty() ? id : name, parent);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

}  // namespace library_test
