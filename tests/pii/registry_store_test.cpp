// The registry in a real library: load and save with revisions, lenient reading of stored texts
// (and keeping unreadable ones aside), the revision check against lost updates, the legacy import,
// display order and the stored control result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pii/control.hpp"
#include "pii/registry.hpp"
#include "pii/registry_ops.hpp"
#include "support/pii_fixture.hpp"
#include "util/fs.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;
namespace settings = talvora_offline_lib::settings;
using pii_test::scalar;

class RegistryStore : public pii_test::Library {
 protected:
  // The base set-up runs first because conn() needs the opened library. Later tests rely on these
  // exact texts: in the first, "Anna" is 0-4 and "Ben" 9-12; in the second, "Ben" is 0-3, "Anna"
  // 11-15 and "Berg." 16-21.
  void SetUp() override {
    Library::SetUp();
    pii_test::add_job(conn(), "j", {"Anna met Ben.", "Ben called Anna Berg."});
  }

  // Goes through the upsert rather than filling entities by hand, so ids, codes and counters
  // agree: {"Anna", "Ben"} gives person-1, person-2 and a PERSON counter of 2.
  pii::PiiRegistry with_people(std::vector<std::string> names) {
    pii::PiiRegistry reg;
    reg.profile = settings::default_pii_profile();
    for (const auto& n : names) {
      pii::UpsertInput in;
      in.category = pii::PiiCategory::person;
      in.surface = n;
      in.status = pii::EntityStatus::coded;
      in.created_at = 5;
      pii::upsert_pii_entity(reg, in, reg.profile.categories);
    }
    return reg;
  }

  std::int64_t save(pii::PiiRegistry& reg, std::optional<std::string> run = std::nullopt,
                    std::optional<std::int64_t> at = std::nullopt) {
    auto rev = pii::save_pii_registry(conn(), "j", reg, run, at);
    EXPECT_TRUE(rev) << rev.error();
    // The save does not update the caller's registry, so the new revision is written back here;
    // without it a second save of the same object would be refused as stale. A failed save leaves
    // -1.
    reg.rev = rev.value_or(-1);
    return reg.rev;
  }
};

TEST_F(RegistryStore, SaveAndLoadRoundTripWithRevisions) {
  // A job without a registry is a successful load holding no value, not an error.
  auto none = pii::load_pii_registry(conn(), "j");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(pii::load_pii_overrides(conn(), "j")->empty());

  auto reg = with_people({"Anna", "Ben"});
  reg.entities[1].label = "Boss";
  // Position 0 is a real position and must not come back as "not set".
  reg.entities[1].first_position = 0;
  EXPECT_EQ(save(reg, "{\"found\":2}", 77), 1);
  // The run report and its time are left out on purpose: the checks below show that the first
  // save's values survive.
  EXPECT_EQ(save(reg), 2);  // unchanged still counts
  auto loaded = pii::load_pii_registry(conn(), "j");
  ASSERT_TRUE(loaded && *loaded) << loaded.error();
  EXPECT_EQ((*loaded)->entities, reg.entities);
  EXPECT_EQ((*loaded)->profile, reg.profile);
  EXPECT_EQ((*loaded)->counters, (pii::Counters{{"PERSON", 2}}));
  EXPECT_EQ((*loaded)->run_json, "{\"found\":2}");  // kept by a save without a report
  EXPECT_EQ((*loaded)->last_run_at, 77);
  EXPECT_EQ((*loaded)->rev, 2);
  // The stored text itself is compared, so a change of key names, key order or spacing in the
  // format shows up here.
  EXPECT_EQ(scalar(conn(), "SELECT counters_json FROM pii_registry"), "{\"PERSON\":2}");
  EXPECT_EQ(scalar(conn(), "SELECT variants_json FROM pii_entities WHERE id = 'person-1'"),
            "[{\"text\":\"Anna\",\"norm\":\"anna\",\"sweep_safe\":true,\"source\":\"manual\"}]");
}

TEST_F(RegistryStore, FailedSaveChangesNothing) {
  auto reg = with_people({"Anna"});
  save(reg);
  // The copied id makes the insert of the second entity fail after the save has begun its work,
  // which is what the rollback checks below need.
  reg.entities.push_back(reg.entities[0]);  // two entities with one id
  auto failed = pii::save_pii_registry(conn(), "j", reg);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("insert pii_entity: ")) << failed.error();
  EXPECT_EQ(scalar(conn(), "SELECT rev FROM pii_registry"), "1");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM pii_entities"), "1");
  // No transaction may be left open after the failure, or later statements on this connection
  // would silently become part of it.
  EXPECT_TRUE(conn().autocommit());
}

// A writer that loaded at one revision cannot save over a change made after its load.
TEST_F(RegistryStore, SaveRefusesAStaleRevision) {
  auto reg = with_people({"Anna"});
  save(reg);
  // Both copies are loaded at revision 1, before either is saved.
  auto first = **pii::load_pii_registry(conn(), "j");
  auto second = **pii::load_pii_registry(conn(), "j");
  first.entities[0].label = "from the first writer";
  // The stored revision becomes 2, while the second copy still says 1 and is therefore refused
  // below.
  ASSERT_TRUE(pii::save_pii_registry(conn(), "j", first));
  second.entities[0].status = pii::EntityStatus::excluded;
  auto stale = pii::save_pii_registry(conn(), "j", second);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(pii::is_revision_conflict(stale.error())) << stale.error();
  EXPECT_EQ(stale.error(),
            "upsert pii_registry: the registry was changed since it was loaded (stored revision 2, loaded at 1)");
  EXPECT_EQ(scalar(conn(), "SELECT label FROM pii_entities"), "from the first writer");

  // A registry created in memory does not overwrite one stored meanwhile, nor does a cleared one
  // come back from a writer that loaded it before the clear.
  EXPECT_FALSE(pii::save_pii_registry(conn(), "j", with_people({"Other"})));
  ASSERT_TRUE(conn().execute("DELETE FROM pii_registry"));
  // The first copy carries revision 1 but there is no row any more, so the save is refused instead
  // of creating the registry again.
  EXPECT_FALSE(pii::save_pii_registry(conn(), "j", first));
}

TEST_F(RegistryStore, StoredTextsReadLeniently) {
  auto reg = with_people({"Anna", "Ben"});
  save(reg);
  // One statement per kind of damage: a profile that is no JSON, a negative counter, names with
  // odd case or spacing, a form without its sweep_safe key, and an override with a negative
  // ordinal.
  ASSERT_TRUE(conn().exec_batch(
      "UPDATE pii_registry SET profile_json = 'not json', counters_json = '{\"PERSON\":-1}';"
      "UPDATE pii_entities SET category = ' person', status = 'Coded', source = 'Manual' WHERE id = 'person-1';"
      "UPDATE pii_entities SET category = 'persons', variants_json = '[{\"text\":\"Ben\",\"norm\":\"ben\","
      "\"source\":\"llm\"}]' WHERE id = 'person-2';"
      "INSERT INTO pii_occurrence_overrides SELECT 'j', id, 'person-1', 'anna', -3, 'INCLUDE' FROM segments "
      "WHERE position = 0;"));
  auto loaded = **pii::load_pii_registry(conn(), "j");
  EXPECT_EQ(loaded.profile, settings::default_pii_profile());
  // The category is read like free text, so the leading space in ' person' does no harm.
  EXPECT_EQ(loaded.entities[0].category, pii::PiiCategory::person);
  // Status and source need the exact stored spelling: 'Coded' falls back to suggested and 'Manual'
  // to legacy.
  EXPECT_EQ(loaded.entities[0].status, pii::EntityStatus::suggested);
  EXPECT_EQ(loaded.entities[0].source, pii::EntitySource::legacy);
  // An unknown category becomes other, and the entity stays in the registry.
  EXPECT_EQ(loaded.entities[1].category, pii::PiiCategory::other);
  // One form with a missing key empties the list; the entity itself still loads.
  EXPECT_TRUE(loaded.entities[1].variants.empty());
  const auto overrides = *pii::load_pii_overrides(conn(), "j");
  ASSERT_EQ(overrides.size(), 1u);
  // The stored ordinal -3 is raised to 0.
  EXPECT_EQ(overrides[0].ordinal, 0);
  // 'INCLUDE' is not the exact spelling, so the override falls back to exclude.
  EXPECT_EQ(overrides[0].decision, pii::OverrideDecision::exclude);
  // Unreadable counters fall back, but never below the numbers the stored ids use.
  EXPECT_EQ(loaded.counters, (pii::Counters{{"PERSON", 1}}));
}

// Unreadable stored JSON is copied to a file beside the library before a save replaces it, and
// a new entity never takes an id a stored entity holds.
TEST_F(RegistryStore, UnreadableTextIsKeptAsideBeforeItIsReplaced) {
  auto reg = with_people({"Anna", "Ben"});
  save(reg);
  // Two separate texts are damaged, one in the registry row and one in an entity row, so that two
  // kept files are expected below.
  ASSERT_TRUE(conn().exec_batch("UPDATE pii_registry SET counters_json = 'hand edited {';"
                                "UPDATE pii_entities SET variants_json = '[oops' WHERE id = 'person-2';"));
  auto loaded = **pii::load_pii_registry(conn(), "j");
  pii::UpsertInput in;
  in.category = pii::PiiCategory::person;
  in.surface = "Cleo";
  // With the counters unreadable, the next number comes from the stored ids: person-2 is the
  // highest, so the new entity gets 3. Starting again at 1 would clash with a stored id.
  EXPECT_EQ(pii::upsert_pii_entity(loaded, in, loaded.profile.categories).first, "person-3");
  auto saved = pii::save_pii_registry(conn(), "j", loaded);
  ASSERT_TRUE(saved) << saved.error();

  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("pii-registry.bad-")) {
      kept.push_back(*talvora_offline_lib::util::read_file(entry.path()));
    }
  }
  // One file for each unreadable text, so neither overwrites the other.
  ASSERT_EQ(kept.size(), 2u);
  // A directory is listed in no fixed order, so the texts are joined and searched together.
  const std::string all = kept[0] + kept[1];
  EXPECT_NE(all.find("hand edited {"), std::string::npos);
  EXPECT_NE(all.find("[oops"), std::string::npos);
  // The kept file also tells which column of which entity the text came from.
  EXPECT_NE(all.find("variants_json of person-2"), std::string::npos);
}

TEST_F(RegistryStore, LegacyImportOpensTheRegistryOnce) {
  // Segment ids are given by the database, so they are looked up by position.
  const auto s0 = pii_test::segment_id(conn(), "j", 0);
  const auto s1 = pii_test::segment_id(conn(), "j", 1);
  ASSERT_TRUE(conn().exec_batch("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, "
                                "entity_type, user_confirmed) VALUES "
                                "('j', " + std::to_string(s0) + ", 4, 4, 0, 0, 'person', 1)"));  // empty: skipped
  auto nothing = pii::import_legacy_redactions(conn(), "j", settings::default_pii_profile());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  // An import that finds nothing usable stores no registry row, so the import further down can
  // still take place.
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM pii_registry"), "0");

  // "Anna" unconfirmed at 0, "Anna" confirmed at 1, "Ben" as an organization, a clamped span,
  // and an unknown type.
  ASSERT_TRUE(conn().exec_batch(
      "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
      "user_confirmed) VALUES "
      "('j', " + std::to_string(s0) + ", 0, 4, 0, 0, 'person', 0),"
      "('j', " + std::to_string(s1) + ", 11, 15, 0, 0, 'person', 1),"
      "('j', " + std::to_string(s0) + ", 9, 12, 0, 0, 'organization', 1),"
      "('j', " + std::to_string(s1) + ", 16, 999, 0, 0, 'Person', 0),"
      "('j', " + std::to_string(s1) + ", -4, 3, 0, 0, 'address', 1)"));
  // The "Anna" at 0 creates person-1 as suggested, and the confirmed one merges into it without
  // raising its status. The span -4 to 3 is cut to 0-3, "Ben", and 'address' maps to a location.
  // The span 16 to 999 is cut to the text's end at 21, "Berg."; its type 'Person' has a capital,
  // is not recognised and becomes other.
  auto imported = pii::import_legacy_redactions(conn(), "j", settings::default_pii_profile());
  ASSERT_TRUE(imported && *imported) << imported.error();
  const auto& reg = **imported;
  EXPECT_EQ(reg.rev, 1);
  ASSERT_EQ(reg.entities.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& e : reg.entities) {
    // The number after "@" is the position of the segment, 0 or 1, not a character offset; -1
    // would mean that no position was set.
    seen.push_back(e.id + "=" + e.code + ":" + e.variants.at(0).text + "/" + std::string(pii::status_name(e.status)) +
                   "@" + std::to_string(e.first_position.value_or(-1)));
  }
  // Confirmed spans give coded entities and unconfirmed ones suggested. The location comes before
  // "Berg." although its row was inserted last, since it starts earlier in the segment.
  EXPECT_EQ(seen, (std::vector<std::string>{"person-1=P1:Anna/suggested@0", "org-1=ORG1:Ben/coded@0",
                                            "location-1=LOC1:Ben/coded@1", "other-1=X1:Berg./suggested@1"}));
  // Opened again: the stored registry, not a second import.
  auto again = pii::import_legacy_redactions(conn(), "j", settings::default_pii_profile());
  // The old rows are still in the table; an unchanged revision and entity count prove they were
  // not read in twice.
  EXPECT_EQ((*again)->rev, 1);
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM pii_entities"), "4");
}

TEST_F(RegistryStore, DisplayOrder) {
  std::vector<pii::PiiEntity> list(5);
  const auto set = [&](std::size_t i, pii::EntityStatus s, std::optional<std::int64_t> pos, std::int64_t at) {
    list[i].id = std::to_string(i);
    list[i].status = s;
    list[i].first_position = pos;
    list[i].created_at = at;
  };
  set(0, pii::EntityStatus::excluded, 0, 1);
  set(1, pii::EntityStatus::suggested, 4, 9);
  set(2, pii::EntityStatus::coded, std::nullopt, 1);
  set(3, pii::EntityStatus::suggested, 4, 2);
  set(4, pii::EntityStatus::coded, 7, 5);
  // Status decides first: coded, then suggested, then excluded. Within a status the earlier
  // position leads and a missing one goes last, so 4 (position 7) precedes 2 (none). Equal
  // positions fall to the creation time: 3 (at 2) precedes 1 (at 9). Entity 0 is last despite
  // position 0, because it is excluded.
  pii::sort_entities_for_display(list);
  std::string order;
  for (const auto& e : list) order += e.id;
  EXPECT_EQ(order, "42310");
}

TEST_F(RegistryStore, ControlResultStorage) {
  pii::ControlResult result;
  result.findings = {{3, "Dr. K", pii::FindingKind::missed_identifier, pii::PiiCategory::person, "a name", pii::Severity::high}};
  result.chunks = 2;
  result.run_at = 1234;
  // Without a registry row nothing is stored and nothing fails.
  ASSERT_TRUE(pii::save_pii_control(conn(), "j", result));
  // The result is kept in a column of the registry row, so without that row there is nothing to
  // load.
  EXPECT_FALSE(pii::load_pii_control(conn(), "j")->has_value());

  auto reg = with_people({"Anna"});
  save(reg);
  ASSERT_TRUE(pii::save_pii_control(conn(), "j", result));
  EXPECT_EQ(scalar(conn(), "SELECT control_json FROM pii_registry"),
            "{\"findings\":[{\"index\":3,\"surface\":\"Dr. K\",\"kind\":\"missed_identifier\",\"category\":\"PERSON\","
            "\"reason\":\"a name\",\"severity\":\"high\"}],\"chunks\":2,\"failed_chunks\":0,\"run_at\":1234}");
  EXPECT_EQ(**pii::load_pii_control(conn(), "j"), result);
  // The registry object still holds revision 1, so this save also shows that storing a control
  // result does not raise the revision.
  save(reg);  // a registry save leaves the control result alone
  EXPECT_TRUE(pii::load_pii_control(conn(), "j")->has_value());

  // Three unusable texts: no JSON at all, a missing run_at, and a kind in capitals. Unlike the
  // registry's names, a wrong name here discards the whole result, and the load reports it as
  // absent rather than failing.
  for (const char* stored : {"not json", "{\"findings\":[],\"chunks\":1,\"failed_chunks\":0}",
                             "{\"findings\":[{\"index\":1,\"surface\":\"x\",\"kind\":\"MISSED_IDENTIFIER\","
                             "\"category\":\"PERSON\",\"reason\":\"\",\"severity\":\"low\"}],\"chunks\":1,"
                             "\"failed_chunks\":0,\"run_at\":1}"}) {
    ASSERT_TRUE(conn().execute("UPDATE pii_registry SET control_json = ?1", stored));
    EXPECT_FALSE(pii::load_pii_control(conn(), "j")->has_value()) << stored;
  }
  ASSERT_TRUE(conn().execute("UPDATE pii_registry SET control_json = ?1",
                             "{\"findings\":[],\"chunks\":1,\"failed_chunks\":0,\"run_at\":5}"));
  // An empty list of findings is a valid result and must stay distinct from having no result.
  EXPECT_TRUE((*pii::load_pii_control(conn(), "j"))->findings.empty());
}

}  // namespace
