#pragma once
// A headless back end over a temporary data folder for the vocabulary tests, with short-hands for
// the table's rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "support/app_harness.hpp"

namespace vocab_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

class VocabApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  }

  db::DbState& dbs() { return *app_->state().db; }

  // Runs f(conn) under the lock and fails the test on an error.
  template <typename F>
  auto with_conn(F&& f) {
    auto r = dbs().with([&](db::Conn& c) { return f(c); });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r;
  }

  // Every row as the listing answers it, without ids and times (they are not what the tests compare).
  Json rows_without_ids() {
    Json rows = ok("export_vocabulary")["rows"];
    for (auto& r : rows) {
      r.erase("id");
      r.erase("added_at");
    }
    return rows;
  }

  // {"request": request}
  static Json req(Json request) {
    Json p = Json::object();
    p["request"] = std::move(request);
    return p;
  }
};

}  // namespace vocab_test
