// A detection-like writer that loads the registry, works without the lock and saves under a
// second hold of it, running side by side with a user's edits: every change of both must survive,
// because a save over a newer revision is refused and retried on fresh data. Each writer counts
// its changes in an entity's label (read, add one, write), so a single lost update shows as a
// count short of the number of rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "db/db_state.hpp"
#include "pii/registry.hpp"
#include "pii/registry_ops.hpp"
#include "settings/pii_profile.hpp"
#include "support/pii_fixture.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;

constexpr int kRounds = 1500;  // per writer

// Adds one to the number in the entity's label.
void count_up(pii::PiiRegistry& reg, std::string_view entity_id) {
  for (auto& e : reg.entities) {
    if (e.id == entity_id) e.label = std::to_string(std::stoi(e.label.value_or("0")) + 1);
  }
}

class ConcurrentWriters : public pii_test::Library {};

TEST_F(ConcurrentWriters, NoUpdateIsLost) {
  pii_test::add_job(conn(), "j", {"A short transcript."});
  pii::PiiRegistry start;
  start.profile = talvora_offline_lib::settings::default_pii_profile();
  for (const auto& [category, name] : {std::pair{pii::PiiCategory::person, "Anna"}, {pii::PiiCategory::org, "Acme"}}) {
    pii::UpsertInput in;
    in.category = category;
    in.surface = name;
    pii::upsert_pii_entity(start, in, start.profile.categories);
  }
  ASSERT_TRUE(pii::save_pii_registry(conn(), "j", start));
  guard_.reset();  // both writers take the lock themselves from here on

  talvora_offline_lib::db::DbState& db = *db_;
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
        count_up(reg, "org-1");
        const auto saved = [&] {
          auto g = db.lock();
          return pii::save_pii_registry(g->conn(), "j", reg);
        }();
        if (saved) break;
        if (!pii::is_revision_conflict(saved.error())) {
          ADD_FAILURE() << saved.error();
          failed = true;
          return;
        }
        ++conflicts;
        // Let the user's edit through before trying again on fresh data.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });

  // The user's edits: each loads, changes and saves in one hold of the lock, as the review
  // commands do.
  for (int i = 0; i < kRounds && !failed; ++i) {
    auto g = db.lock();
    auto loaded = pii::load_pii_registry(g->conn(), "j");
    ASSERT_TRUE(loaded && *loaded);
    count_up(**loaded, "person-1");
    auto saved = pii::save_pii_registry(g->conn(), "j", **loaded);
    if (!saved) {
      ADD_FAILURE() << saved.error();
      failed = true;
    }
  }
  detection.join();
  ASSERT_FALSE(failed);

  auto g = db.lock();
  const auto reg = **pii::load_pii_registry(g->conn(), "j");
  EXPECT_EQ(reg.entities.at(0).label, std::to_string(kRounds)) << "conflicts retried: " << conflicts;
  EXPECT_EQ(reg.entities.at(1).label, std::to_string(kRounds)) << "conflicts retried: " << conflicts;
  EXPECT_EQ(reg.rev, 1 + 2 * kRounds);
}

}  // namespace
