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
#include "db/db_state.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace library_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

class LibraryApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  tl::app::AppState& state() { return app_->state(); }
  db::DbState& dbs() { return *state().db; }
  const std::filesystem::path& data_dir() { return state().data_dir; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // First column of the first row; "NULL" for NULL.
  std::string text(std::string_view sql);
  void insert_job(const std::string& id, const std::string& name = "", std::int64_t updated_at = 1000);
  // A folder row with fixed timestamps (1000).
  void insert_folder(const std::string& id, const std::optional<std::string>& parent = std::nullopt,
                     const std::string& name = "");

  talvora_test::EnvGuard env_;  // HOME and anything a test changes, restored after the app's shutdown
};

}  // namespace library_test
