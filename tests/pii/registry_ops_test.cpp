// The in-memory registry rules: forms, the upsert of found surfaces with its limits, code numbers
// (and their exhaustion), and the remove, merge and split operations.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pii/registry_ops.hpp"
#include "settings/pii_profile.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;
namespace settings = talvora_offline_lib::settings;
using pii::EntitySource;
using pii::EntityStatus;
using pii::PiiCategory;
using pii::UpsertOutcome;

std::pair<std::string, UpsertOutcome> upsert(pii::PiiRegistry& reg, PiiCategory category, std::string_view surface,
                                             std::vector<std::string> further = {}, bool participant = false,
                                             std::optional<std::int64_t> position = std::nullopt) {
  pii::UpsertInput in;
  in.category = category;
  in.surface = surface;
  in.further = further;
  in.status = EntityStatus::coded;
  in.is_participant = participant;
  in.first_position = position;
  return pii::upsert_pii_entity(reg, in, reg.profile.categories);
}

std::vector<std::string> texts(const pii::PiiEntity& e) {
  std::vector<std::string> out;
  for (const auto& v : e.variants) out.push_back(v.text);
  return out;
}

TEST(MakeVariant, TrimsLimitsAndGradesForms) {
  const struct {
    std::string text;
    bool made;
    const char* kept;
    bool sweep_safe;
  } cases[] = {
      {"  Anna ", true, "Anna", true},  {"Jo Li", true, "Jo Li", true}, {"Ida", true, "Ida", false},
      {"Zo\u00eb", true, "Zo\u00eb", false}, {"12", true, "12", false}, {" \t", false, "", false},
      {"\u0301\u0308", false, "", false},     {std::string(200, 'a'), true, nullptr, true},
      {std::string(201, 'a'), false, "", false},
      {std::string(200, 'a').replace(0, 1, "\u00e9"), true, nullptr, true},  // characters, not bytes
  };
  for (const auto& c : cases) {
    const auto v = pii::make_variant(c.text, EntitySource::llm);
    ASSERT_EQ(v.has_value(), c.made) << c.text;
    if (!v) continue;
    if (c.kept) {
      EXPECT_EQ(v->text, c.kept);
    }
    EXPECT_EQ(v->sweep_safe, c.sweep_safe) << c.text;
    EXPECT_EQ(v->source, EntitySource::llm);
  }
}

TEST(UpsertEntity, OwnersFormsAndFlags) {
  pii::PiiRegistry reg;
  reg.profile = settings::default_pii_profile();
  // Duplicate norms among the candidates collapse to the first.
  const auto first = upsert(reg, PiiCategory::person, " Anna ", {"anna", "ANNA"});
  EXPECT_EQ(first.first, "person-1");
  EXPECT_EQ(first.second, UpsertOutcome::created);
  EXPECT_EQ(texts(reg.entities[0]), std::vector<std::string>{"Anna"});
  EXPECT_EQ(reg.entities[0].code, "P1");
  EXPECT_EQ(reg.entities[0].canonical, "Anna");

  upsert(reg, PiiCategory::person, "Ida", {}, false, 12);
  EXPECT_EQ(upsert(reg, PiiCategory::person, "ida", {"Ida Berg"}, true, 3).second, UpsertOutcome::merged);
  EXPECT_EQ(texts(reg.entities[1]), (std::vector<std::string>{"Ida", "Ida Berg"}));
  EXPECT_TRUE(reg.entities[1].is_participant);
  EXPECT_EQ(reg.entities[1].first_position, 12);
  upsert(reg, PiiCategory::person, "Ida", {}, false, 1);
  EXPECT_TRUE(reg.entities[1].is_participant);  // a true flag is never reset

  // Another category never matches; an excluded owner merges and stays excluded.
  EXPECT_EQ(upsert(reg, PiiCategory::org, "Ida").first, "org-1");
  reg.entities[0].status = EntityStatus::excluded;
  EXPECT_EQ(upsert(reg, PiiCategory::person, "ANNA").first, "person-1");
  EXPECT_EQ(reg.entities[0].status, EntityStatus::excluded);

  // The first candidate that has an owner decides: A is looked up before B.
  upsert(reg, PiiCategory::location, "Bonn");
  upsert(reg, PiiCategory::location, "Aachen");
  EXPECT_EQ(upsert(reg, PiiCategory::location, "Aachen", {"Bonn"}).first, "location-2");

  // A long surface gives no form, but a further one does; the canonical keeps the long surface.
  const std::string long_text(201, 'x');
  EXPECT_EQ(upsert(reg, PiiCategory::other, long_text).second, UpsertOutcome::none);
  const auto made = upsert(reg, PiiCategory::other, long_text, {"Short"});
  EXPECT_EQ(made.second, UpsertOutcome::created);
  EXPECT_EQ(reg.entities.back().canonical, long_text);
  EXPECT_EQ(texts(reg.entities.back()), std::vector<std::string>{"Short"});
}

TEST(UpsertEntity, LimitsOfFormsAndEntities) {
  pii::PiiRegistry reg;
  std::vector<std::string> many;
  for (int i = 0; i < 80; ++i) many.push_back("Name" + std::to_string(i));
  upsert(reg, PiiCategory::person, "Start", many);
  EXPECT_EQ(reg.entities[0].variants.size(), 81u);  // no limit at creation
  EXPECT_EQ(upsert(reg, PiiCategory::person, "Start", {"Extra"}).second, UpsertOutcome::merged);
  EXPECT_EQ(reg.entities[0].variants.size(), 81u);

  pii::PiiRegistry small;
  std::vector<std::string> forms;
  for (int i = 0; i < 62; ++i) forms.push_back("Form" + std::to_string(i));
  upsert(small, PiiCategory::person, "Base", forms);  // 63 forms
  upsert(small, PiiCategory::person, "Base", {"New1", "New2", "New3"});
  EXPECT_EQ(small.entities[0].variants.size(), 64u);
  EXPECT_EQ(small.entities[0].variants.back().text, "New1");

  pii::PiiRegistry full;
  for (int i = 0; i < 2000; ++i) upsert(full, PiiCategory::org, "Org " + std::to_string(i));
  const auto counters = full.counters;
  EXPECT_EQ(upsert(full, PiiCategory::org, "org 7").second, UpsertOutcome::merged);
  EXPECT_EQ(upsert(full, PiiCategory::org, "Another").second, UpsertOutcome::none);
  EXPECT_EQ(full.entities.size(), 2000u);
  EXPECT_EQ(full.counters, counters);
}

TEST(NextEntityCode, PrefixesCountersAndExhaustion) {
  pii::Counters counters{{"ORG", 2}};
  settings::Profile profile;
  profile.categories = {{settings::Category::org, true, "Firm"}};
  auto code = pii::next_entity_code(counters, PiiCategory::org, profile.categories);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "Firm3");
  EXPECT_EQ(code->id, "org-3");
  code = pii::next_entity_code(counters, PiiCategory::org, {});
  EXPECT_EQ(code->code, "ORG4");
  code = pii::next_entity_code(counters, PiiCategory::account, {});
  EXPECT_EQ(code->code, "ACC1");
  EXPECT_EQ(code->id, "account-1");

  // The largest number was handed out: refused with a sentence, the counter stays.
  pii::Counters at_max{{"PERSON", std::numeric_limits<std::uint32_t>::max()}};
  code = pii::next_entity_code(at_max, PiiCategory::person, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "No more codes can be given in category PERSON: its numbers are used up.");
  EXPECT_EQ(at_max.at("PERSON"), std::numeric_limits<std::uint32_t>::max());
  pii::PiiRegistry reg;
  reg.counters = at_max;
  EXPECT_EQ(upsert(reg, PiiCategory::person, "Anna").second, UpsertOutcome::none);
  EXPECT_TRUE(reg.entities.empty());
}

TEST(RegistryOperations, RemoveMergeAndSplit) {
  pii::PiiRegistry reg;
  upsert(reg, PiiCategory::person, "Anna Berg", {"Anna", "ANNA ", "Berg"}, false, 5);
  upsert(reg, PiiCategory::person, "Ben", {}, true, 2);
  upsert(reg, PiiCategory::person, "Cleo");

  // An unknown key removes nothing; a matching key removes the form; the last form comes back
  // from the canonical form.
  pii::remove_variant_from_entity(reg.entities, "person-1", "Annie");
  EXPECT_EQ(texts(reg.entities[0]).size(), 3u);
  pii::remove_variant_from_entity(reg.entities, "person-1", "anna");
  EXPECT_EQ(texts(reg.entities[0]), (std::vector<std::string>{"Anna Berg", "Berg"}));
  pii::remove_variant_from_entity(reg.entities, "person-3", "cleo");
  EXPECT_EQ(texts(reg.entities[2]), std::vector<std::string>{"Cleo"});
  EXPECT_EQ(reg.entities[2].variants[0].source, EntitySource::manual);

  // Split: the form leaves with a new code; single forms and unknown forms are refused.
  EXPECT_EQ(pii::split_variant(reg, "person-3", "Cleo", 99).error(), pii::kSplitRefused);
  EXPECT_EQ(pii::split_variant(reg, "person-1", "Nobody", 99).error(), pii::kSplitRefused);
  ASSERT_TRUE(pii::split_variant(reg, "person-1", "Berg", 99));
  const pii::PiiEntity& moved = reg.entities.back();
  EXPECT_EQ(moved.id, "person-4");
  EXPECT_EQ(moved.code, "P4");
  EXPECT_EQ(moved.canonical, "Berg");
  EXPECT_EQ(moved.status, EntityStatus::coded);
  EXPECT_EQ(moved.source, EntitySource::manual);
  EXPECT_FALSE(moved.first_position.has_value());
  EXPECT_EQ(texts(reg.entities[0]), std::vector<std::string>{"Anna Berg"});

  // Merge: refused for itself and unknown ids; otherwise forms, participant and position carry over.
  EXPECT_FALSE(pii::merge_entities_in_registry(reg.entities, "person-2", "person-2"));
  EXPECT_FALSE(pii::merge_entities_in_registry(reg.entities, "person-9", "person-2"));
  EXPECT_EQ(reg.entities.size(), 4u);
  ASSERT_TRUE(pii::merge_entities_in_registry(reg.entities, "person-2", "person-1"));
  EXPECT_EQ(reg.entities.size(), 3u);
  EXPECT_EQ(reg.entities[0].code, "P1");
  EXPECT_EQ(texts(reg.entities[0]), (std::vector<std::string>{"Anna Berg", "Ben"}));
  EXPECT_TRUE(reg.entities[0].is_participant);
  EXPECT_EQ(reg.entities[0].first_position, 2);
}

TEST(RegistryOperations, MergeStopsAtSixtyFourForms) {
  pii::PiiRegistry reg;
  std::vector<std::string> sixty, ten;
  for (int i = 0; i < 59; ++i) sixty.push_back("Into" + std::to_string(i));
  for (int i = 0; i < 9; ++i) ten.push_back("From" + std::to_string(i));
  upsert(reg, PiiCategory::person, "Into", sixty);
  upsert(reg, PiiCategory::person, "From", ten);
  ASSERT_TRUE(pii::merge_entities_in_registry(reg.entities, "person-2", "person-1"));
  EXPECT_EQ(reg.entities[0].variants.size(), 64u);
  EXPECT_EQ(reg.entities[0].variants.back().text, "From2");  // From, From0, From1, From2
}

// A run's result laid onto a registry the user changed meanwhile: the run's additions arrive, the
// user's changes win wherever both touched the same thing.
TEST(MergeRunInto, RunFindingsJoinTheUsersChanges) {
  pii::PiiRegistry base;
  upsert(base, PiiCategory::person, "Anna Berg");                  // person-1
  upsert(base, PiiCategory::person, "Ben");                        // person-2
  upsert(base, PiiCategory::org, "Acme");                          // org-1
  upsert(base, PiiCategory::person, "Cleo");                       // person-3
  upsert(base, PiiCategory::person, "Dirk");                       // person-4

  pii::PiiRegistry run = base;
  pii::add_variant_to_entity(run.entities, "person-1", "Anna", EntitySource::llm);
  run.entities[1].status = EntityStatus::excluded;                 // the run uncodes Ben
  run.entities[2].status = EntityStatus::excluded;                 // and Acme
  ASSERT_TRUE(pii::merge_entities_in_registry(run.entities, "person-4", "person-3"));  // Dirk is Cleo
  upsert(run, PiiCategory::person, "Jan Smit");                    // person-5 in the run

  pii::PiiRegistry current = base;
  current.rev = 7;
  current.entities[2].status = EntityStatus::suggested;            // the user set Acme aside
  current.entities[4].label = "Driver";                            // and named Dirk's code
  upsert(current, PiiCategory::person, "Eva");                     // person-5 by hand
  upsert(current, PiiCategory::person, "Jan");

  pii::merge_run_into(current, base, run);
  std::vector<std::string> got;
  for (const auto& e : current.entities) {
    std::string forms;
    for (const auto& v : e.variants) forms += (forms.empty() ? "" : "/") + v.text;
    got.push_back(e.id + " " + std::string(pii::status_name(e.status)) + " " + forms);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "person-1 coded Anna Berg/Anna",
                     "person-2 excluded Ben",
                     "org-1 suggested Acme",
                     "person-3 coded Cleo/Dirk",
                     "person-4 coded Dirk",  // renamed by the user: kept
                     "person-5 coded Eva",
                     "person-6 coded Jan",
                     "person-7 coded Jan Smit",
                 }));
  EXPECT_EQ(current.rev, 7);
}

}  // namespace
