#pragma once
// A headless back end over a temporary data folder, with HOME pointing into the same temporary
// folder, for the library module's command tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/headless.hpp"
#include "db/db_state.hpp"
#include "support/test_support.hpp"

namespace library_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

class LibraryApp : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  tl::app::AppState& state() { return app_->state(); }
  db::DbState& dbs() { return *state().db; }
  const std::filesystem::path& data_dir() { return state().data_dir; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // A command through the real table; the error value as text.
  tl::app::CommandResult call(std::string_view name, const Json& payload = Json::object());
  Json ok(std::string_view name, const Json& payload = Json::object());
  std::string error(std::string_view name, const Json& payload = Json::object());

  void exec(std::string_view sql);
  // First column of the first row; "NULL" for NULL.
  std::string text(std::string_view sql);
  std::int64_t integer(std::string_view sql);
  void insert_job(const std::string& id, const std::string& name = "", std::int64_t updated_at = 1000);
  // A folder row with fixed timestamps (1000).
  void insert_folder(const std::string& id, const std::optional<std::string>& parent = std::nullopt,
                     const std::string& name = "");

  talvora_test::TempDir dir_;
  std::optional<tl::app::HeadlessApp> app_;
};

}  // namespace library_test
