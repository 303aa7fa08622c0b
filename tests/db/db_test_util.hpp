#pragma once
// Helpers for the library-database tests: opening libraries at a chosen version and short-hand
// queries that fail the test (with the database's error text) instead of returning errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "util/result.hpp"

namespace db_test {

namespace db = talvora_offline_lib::db;
template <typename T>
using Result = talvora_offline_lib::Result<T>;

// The value of a Result; an error fails the current test with its text.
template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A library in `dir` migrated to `version` (the real migrations, in order).
db::DbState open_at(const std::filesystem::path& dir, std::int64_t version = db::kSchemaVersion,
                    db::MigrationObserver* observer = nullptr);

void exec(db::Conn& c, std::string_view sql);

template <typename T>
T scalar(db::Conn& c, std::string_view sql) {
  auto st = must(c.prepare(sql));
  if (!must(st.step())) throw std::runtime_error("no row: " + std::string(sql));
  return must(st.get<T>(0));
}

std::int64_t count(db::Conn& c, std::string_view table, std::string_view where = "1");
// Every value of the first column of a query, as text (NULL as "NULL").
std::vector<std::string> column(db::Conn& c, std::string_view sql);
std::vector<std::string> column_names(db::Conn& c, std::string_view table);
std::vector<std::int64_t> versions(db::Conn& c);
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to);

// Minimal rows the tests build on.
void insert_job(db::Conn& c, std::string_view id, std::string_view original_path = "/media/a.wav",
                std::int64_t updated_at = 1000);
std::int64_t insert_segment(db::Conn& c, std::string_view job_id, std::int64_t position, std::string_view text);

// A float vector as the blob sqlite-vec stores.
db::Blob vector_blob(std::size_t dims, float seed);

// Records what opening a library reported.
struct Recorder : db::MigrationObserver {
  void statement_done(std::int64_t version, std::size_t index) override {
    if (on_statement) on_statement(version, index);
  }
  void migration_done(std::int64_t version) override { applied.push_back(version); }
  void newer_schema(std::int64_t found, std::int64_t supported) override { newer.push_back({found, supported}); }
  void ready(const std::filesystem::path& path) override { ready_paths.push_back(path); }

  std::function<void(std::int64_t, std::size_t)> on_statement;
  std::vector<std::int64_t> applied;
  std::vector<std::pair<std::int64_t, std::int64_t>> newer;
  std::vector<std::filesystem::path> ready_paths;
};

}  // namespace db_test
