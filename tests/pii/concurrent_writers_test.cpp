// A detection-like writer that loads the registry, works without the lock and saves under a
// second hold of it, running side by side with a user editing through the commands: every change
// of both must survive, because a save over a newer revision is refused and retried on fresh data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "pii/pii_fixture.hpp"
#include "pii/registry.hpp"
#include "pii/registry_ops.hpp"
#include "settings/pii_profile.hpp"
#include "support/app_harness.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pii = talvora_offline_lib::pii;
using Json = nlohmann::ordered_json;

constexpr int kRounds = 1000;   // per writer
constexpr int kPeople = 20;     // the user spreads forms over these (64 forms each at most)

class ConcurrentWriters : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g) << g.error();
    pii_test::add_job(g->conn(), "j", {"A short transcript."});
  }
};

TEST_F(ConcurrentWriters, NoUpdateIsLost) {
  for (int p = 0; p < kPeople; ++p) {
    ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", "PERSON"}, {"text", "Person " + std::to_string(p)}}}});
  }
  tl::db::DbState& db = *app_->state().db;
  std::atomic<int> conflicts{0};
  std::atomic<bool> failed{false};

  std::thread detection([&] {
    for (int i = 0; i < kRounds && !failed; ++i) {
      for (;;) {
        pii::PiiRegistry reg;
        {
          auto g = db.lock();
          auto loaded = pii::load_pii_registry(g->conn(), "j");
          if (!loaded || !*loaded) {
            failed = true;
            return;
          }
          reg = std::move(**loaded);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // the detection's own work
        pii::UpsertInput in;
        in.category = pii::PiiCategory::org;
        const std::string name = "Detected " + std::to_string(i);
        in.surface = name;
        in.source = pii::EntitySource::llm;
        in.status = pii::EntityStatus::coded;
        pii::upsert_pii_entity(reg, in, reg.profile.categories);
        auto g = db.lock();
        auto saved = pii::save_pii_registry(g->conn(), "j", reg);
        if (saved) break;
        if (!pii::is_revision_conflict(saved.error())) {
          ADD_FAILURE() << saved.error();
          failed = true;
          return;
        }
        ++conflicts;
      }
    }
  });

  for (int i = 0; i < kRounds && !failed; ++i) {
    const std::string entity = "person-" + std::to_string(i % kPeople + 1);
    auto r = app_->state().commands->call(
        app_->state(), "add_pii_variant",
        Json{{"request", {{"job_id", "j"}, {"entity_id", entity}, {"text", "Form " + std::to_string(i)}}}}.dump());
    if (!r) {
      ADD_FAILURE() << talvora_test::answer_text(r);
      failed = true;
    }
  }
  detection.join();
  ASSERT_FALSE(failed);

  auto g = db.lock();
  const auto reg = **pii::load_pii_registry(g->conn(), "j");
  std::set<std::string> forms;
  for (const auto& e : reg.entities)
    for (const auto& v : e.variants) forms.insert(v.text);
  int missing = 0;
  for (int i = 0; i < kRounds; ++i) {
    missing += forms.contains("Detected " + std::to_string(i)) ? 0 : 1;
    missing += forms.contains("Form " + std::to_string(i)) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0) << "revision conflicts retried: " << conflicts;
  EXPECT_EQ(reg.entities.size(), static_cast<std::size_t>(kPeople + kRounds));
  EXPECT_EQ(reg.rev, kPeople + 2 * kRounds);
}

}  // namespace
