// The personal-data commands through the command table on a real library: profile, state, clear,
// the entity, form, merge, override and dismissal edits, and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "pii/control.hpp"
#include "pii/state.hpp"
#include "support/app_harness.hpp"
#include "support/pii_fixture.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pii = talvora_offline_lib::pii;
using Json = nlohmann::ordered_json;

// Each test gets its own app and library with two jobs. Edits go through commands as a client
// would send them; direct SQL and with_conn serve to set up rows that the commands do not make and
// to check what was stored.
class PiiCommands : public talvora_test::CommandHarness {
 protected:
  // The tests count on these texts: Anna occurs once in the first segment of "j" and twice in the
  // second. Background tasks stay off so that nothing but the test changes the library.
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    with_conn([](tl::db::Conn& c) {
      pii_test::add_job(c, "j", {"Anna met Ben.", "Ben called Anna Berg, then Anna again."});
      pii_test::add_job(c, "other", {"Someone else."});
    });
  }
  // Runs f while the database lock is held. The assertion returns from this function when the lock
  // fails, which needs a void return type, so f passes results out through captured variables.
  template <typename F>
  void with_conn(F f) {
    auto g = app_->state().db->lock();
    ASSERT_TRUE(g) << g.error();
    f(g->conn());
  }
  // Returns -1 if the database could not be locked, since f then never ran.
  std::int64_t segment(const std::string& job, std::int64_t position) {
    std::int64_t id = -1;
    with_conn([&](tl::db::Conn& c) { id = pii_test::segment_id(c, job, position); });
    return id;
  }
  // Not a pure read: for a job without a registry, this command also imports legacy marks and
  // stores a registry for them.
  Json state(const std::string& job = "j") { return ok("get_pii_state", {{"request", {{"job_id", job}}}}); }
  Json add(const std::string& category, const std::string& text) {
    return ok("add_pii_entity", {{"request", {{"job_id", "j"}, {"category", category}, {"text", text}}}});
  }
  // Overwrites job_id with "j", so a request for another job has to be written out in full.
  static Json req(Json fields) {
    fields["job_id"] = "j";
    return {{"request", fields}};
  }
  static std::vector<std::string> codes(const Json& st) {
    std::vector<std::string> out;
    for (const auto& e : st["entities"]) out.push_back(e["id"].get<std::string>() + "=" + e["code"].get<std::string>());
    return out;
  }
};

// The saved profile is the request after clean-up: categories come in a fixed order, those not
// sent are filled in, and a prefix that cannot be used gives way to the category's default.
TEST_F(PiiCommands, ProfileIsNormalizedAndAFailedSaveKeepsTheChangeInMemory) {
  const Json before = ok("get_pii_profile");
  EXPECT_EQ(before["llm_enabled"], true);
  EXPECT_EQ(before["profile"]["categories"].size(), 11u);

  // Three categories are sent and 11 come back. " r " is trimmed to "r"; "R" differs from it only
  // in case and becomes "ORG"; "a.b" becomes "E" while EMAIL keeps its disabled flag.
  Json profile = {{"policy", "all_persons"},
                  {"categories", Json::array({{{"category", "PERSON"}, {"enabled", true}, {"prefix", " r "}},
                                              {{"category", "ORG"}, {"enabled", true}, {"prefix", "R"}},
                                              {{"category", "EMAIL"}, {"enabled", false}, {"prefix", "a.b"}}})}};
  const Json saved = ok("set_pii_profile", {{"request", {{"profile", profile}, {"llm_enabled", false}}}});
  EXPECT_EQ(saved["profile"]["categories"][0]["prefix"], "r");
  EXPECT_EQ(saved["profile"]["categories"][1]["prefix"], "ORG");
  // EMAIL was sent third but stands at index 3, so look up positions in the fixed order, not in
  // the request.
  EXPECT_EQ(saved["profile"]["categories"][3], Json({{"category", "EMAIL"}, {"enabled", false}, {"prefix", "E"}}));
  EXPECT_EQ(saved["profile"]["categories"][7], Json({{"category", "DATE"}, {"enabled", false}, {"prefix", "D"}}));
  EXPECT_EQ(ok("get_pii_profile"), saved);

  // Policy names are matched with their exact case, so the capital A makes the request invalid.
  EXPECT_NE(error("set_pii_profile", {{"request", {{"profile", {{"policy", "All_persons"}}}, {"llm_enabled", true}}}}),
            "");
  // The settings file cannot be written: the command reports the failed save, and the change stays
  // in memory so that nothing the user chose is lost before the next save.
  std::filesystem::create_directories(dir_.path() / "data" / "settings.json.tmp" / "blocker");
  const std::string failed =
      error("set_pii_profile", {{"request", {{"profile", Json::object()}, {"llm_enabled", true}}}});
  EXPECT_NE(failed, "");
  // The last successful save had llm_enabled false, so true can come only from the call that
  // failed. The empty profile it sent was filled up to the 11 categories as well.
  const Json kept = ok("get_pii_profile");
  EXPECT_EQ(kept["llm_enabled"], true);
  EXPECT_EQ(kept["profile"]["categories"].size(), 11u);
}

TEST_F(PiiCommands, StateOfAJobWithoutRegistryAndWithLegacyMarks) {
  // Without a registry the state is still complete: revision 0, no entities, no check result, and
  // the profile in use.
  const Json empty = state();
  EXPECT_EQ(empty["has_registry"], false);
  EXPECT_EQ(empty["rev"], 0);
  EXPECT_EQ(empty["entities"], Json::array());
  EXPECT_EQ(empty["control"], nullptr);
  EXPECT_EQ(empty["profile"]["categories"].size(), 11u);

  // The mark covers characters 0 to 4 of the first segment, which is "Anna".
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
       "user_confirmed) SELECT 'j', id, 0, 4, 0, 0, 'person', 1 FROM segments WHERE job_id = 'j' AND position = 0");
  // This read performs the import, which counts as the first revision. The mark covered one
  // mention, but the entity made from it is searched for in the whole job.
  const Json imported = state();
  EXPECT_EQ(imported["has_registry"], true);
  EXPECT_EQ(imported["rev"], 1);
  EXPECT_EQ(codes(imported), std::vector<std::string>{"person-1=P1"});
  // Anna is found three times: once in the first segment, twice in the second.
  ASSERT_EQ(imported["occurrences"].size(), 2u);
  EXPECT_EQ(imported["occurrences"][1]["spans"].size(), 2u);
  // In "Ben called Anna Berg, then Anna again." the second Anna starts at character 27 and ends
  // before 31. Ordinals count from 0 within a segment, so it has ordinal 1.
  EXPECT_EQ(imported["occurrences"][1]["spans"][1],
            Json({{"entity_id", "person-1"}, {"char_start", 27}, {"char_end", 31}, {"surface", "Anna"},
                  {"surface_norm", "anna"}, {"ordinal", 1}, {"confidence", "exact"}, {"accepted", false}}));

  // The percentage comes from the app's run list, not from the library. A state read reports it,
  // while the state returned by an edit carries null even though the entry is still set.
  app_->state().pii_runs->set("j", 42.5);
  EXPECT_EQ(state()["running_percent"], 42.5);
  EXPECT_EQ(add("ORG", "Berg")["running_percent"], nullptr);

  // Clearing has to delete the legacy marks too, since the next state read would otherwise import
  // them and bring the registry back.
  const Json cleared = ok("clear_pii_registry", {{"request", {{"job_id", "j"}}}});
  EXPECT_EQ(cleared["has_registry"], false);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions"), 0);
  EXPECT_EQ(state()["has_registry"], false);  // the marks are not imported again
}

// Clearing is all or nothing: a failure at the last step leaves registry, entities, decisions
// and legacy marks in place.
TEST_F(PiiCommands, ClearIsOneTransaction) {
  // One row goes into each of the four tables first, so a count of 0 afterwards would show which
  // deletion was not rolled back.
  add("PERSON", "Anna");
  ok("set_pii_occurrence_override", req({{"segment_id", segment("j", 0)}, {"entity_id", "person-1"},
                                         {"surface_norm", "anna"}, {"ordinal", 0}, {"decision", "exclude"}}));
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
       "user_confirmed) SELECT 'j', id, 0, 4, 0, 0, 'person', 1 FROM segments WHERE job_id = 'j' AND position = 0");
  // SQLite fires this trigger once per deleted row, so it can stop the command only because a mark
  // was inserted above. The text given to RAISE comes back at the end of the command's error.
  exec("CREATE TRIGGER keep_marks BEFORE DELETE ON redactions BEGIN SELECT RAISE(ABORT, 'marks are locked'); END");
  EXPECT_EQ(error("clear_pii_registry", {{"request", {{"job_id", "j"}}}}), "clear legacy redactions: marks are locked");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_registry"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_entities"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_occurrence_overrides"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM redactions"), 1);
}

TEST_F(PiiCommands, AddAndUpdateEntities) {
  // Blank text is refused before a registry is made, as the count of 0 confirms.
  EXPECT_EQ(error("add_pii_entity", req({{"category", "PERSON"}, {"text", "   "}})), "nothing selected");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_registry"), 0);
  EXPECT_EQ(error("update_pii_entity", req({{"entity_id", "person-1"}})), "No personal-data scan for this job yet");

  add("PERSON", "Anna");
  add("ORG", "Anna");  // another category: a new entity
  add("PERSON", std::string(201, 'x'));  // no usable form: saved, nothing added
  // The revision counts saves, not changes: three adds, one of which added nothing, and this
  // update make 4.
  Json st = ok("update_pii_entity", req({{"entity_id", "person-1"}, {"status", "excluded"}, {"label", " Chief "}}));
  EXPECT_EQ(st["rev"], 4);
  // The text is trimmed and compared without regard to case, so it finds person-1. Its code and
  // label stay, and only the status goes back to coded.
  st = add("PERSON", "  ANNA ");  // the excluded entity is coded again
  EXPECT_EQ(codes(st), (std::vector<std::string>{"person-1=P1", "org-1=ORG1"}));
  EXPECT_EQ(st["entities"][0]["status"], "coded");
  EXPECT_EQ(st["entities"][0]["label"], "Chief");

  ok("add_pii_entity", req({{"category", "ORG"}, {"text", "Berg AG"}}));
  // Moving an entity to another category gives it a new id and code there. ORG has used 1 and 2,
  // so person-1 becomes org-3 with ORG3, and a blank label is stored as null.
  st = ok("update_pii_entity", req({{"entity_id", "person-1"}, {"category", "ORG"}, {"canonical", " anna "},
                                    {"label", "  "}, {"is_participant", true}}));
  Json moved;
  // The moved entity is found by its id, so the test does not depend on its place in the list.
  for (const auto& e : st["entities"])
    if (e["id"] == "org-3") moved = e;
  EXPECT_EQ(moved["id"], "org-3");
  EXPECT_EQ(moved["code"], "ORG3");
  EXPECT_EQ(moved["label"], nullptr);
  EXPECT_EQ(moved["canonical"], "anna");
  EXPECT_EQ(moved["variants"].size(), 1u);  // same norm as the stored form
  EXPECT_EQ(moved["is_participant"], true);
  // The PERSON counter stays at 1 although no person is left, so P1 is not handed out again for
  // someone else.
  EXPECT_EQ(st["counters"], Json({{"ORG", 3}, {"PERSON", 1}}));

  // The old id is gone after the move; a client has to continue with the new one.
  EXPECT_EQ(error("update_pii_entity", req({{"entity_id", "person-1"}})), "entity not found");
  EXPECT_NE(error("update_pii_entity", req({{"entity_id", "org-3"}, {"status", "Coded"}})), "");
  EXPECT_NE(error("add_pii_entity", {{"request", {{"job_id", "nope"}, {"category", "ORG"}, {"text", "X"}}}}), "");
}

// A category whose numbers are used up codes nothing: the caller hears why, and nothing is stored.
TEST_F(PiiCommands, AddingPastTheLastCodeIsRefused) {
  add("PERSON", "Anna");
  // A counter holds the last number given, and this is the largest value of an unsigned 32-bit
  // integer, so the next number would overflow.
  exec("UPDATE pii_registry SET counters_json = '{\"PERSON\":4294967295}' WHERE job_id = 'j'");
  const auto rev = integer("SELECT rev FROM pii_registry WHERE job_id = 'j'");
  EXPECT_EQ(error("add_pii_entity", req({{"category", "PERSON"}, {"text", "Ben"}})),
            "No more codes can be given in category PERSON: its numbers are used up.");
  // An unchanged revision shows that the refused add saved nothing, not even a new revision of the
  // same entities.
  EXPECT_EQ(integer("SELECT rev FROM pii_registry WHERE job_id = 'j'"), rev);
  // A name already coded needs no new number.
  EXPECT_EQ(codes(add("PERSON", "anna")), std::vector<std::string>{"person-1=P1"});
}

TEST_F(PiiCommands, FormsMergeAndSplit) {
  EXPECT_EQ(error("add_pii_variant", req({{"entity_id", "person-1"}, {"text", "A"}})),
            "No personal-data scan for this job yet");
  add("PERSON", "Anna");
  add("PERSON", "Ben");
  EXPECT_EQ(error("add_pii_variant", req({{"entity_id", "person-9"}, {"text", "A"}})), "entity not found");
  ok("add_pii_variant", req({{"entity_id", "person-1"}, {"text", "Anna Berg"}}));
  // The text has the same norm as "Anna", so the entity keeps two forms, but the call still saves.
  Json st = ok("add_pii_variant", req({{"entity_id", "person-1"}, {"text", "ANNA"}}));  // same norm: nothing
  EXPECT_EQ(st["entities"][0]["variants"].size(), 2u);
  // Removing a form from an unknown entity is accepted, unlike adding one. The revision is 5: two
  // entities, two added forms and this removal, while the refused call did not count.
  st = ok("remove_pii_variant", req({{"entity_id", "person-7"}, {"text", "x"}}));  // nothing, still saved
  EXPECT_EQ(st["rev"], 5);

  // The only form of an entity cannot be split off, since that would leave the entity without one.
  // A form that is not found gives the same message.
  EXPECT_EQ(error("split_pii_variant", req({{"entity_id", "person-2"}, {"text", "Ben"}})),
            "cannot split: form not found or it is the only one");
  EXPECT_EQ(error("split_pii_variant", req({{"entity_id", "person-1"}, {"text", "Anna B."}})),
            "cannot split: form not found or it is the only one");
  // The split form becomes a new entity with the next number in its category, and person-1 keeps
  // P1.
  st = ok("split_pii_variant", req({{"entity_id", "person-1"}, {"text", "Anna Berg"}}));
  EXPECT_EQ(codes(st), (std::vector<std::string>{"person-1=P1", "person-2=P2", "person-3=P3"}));

  // Merging drops the decisions recorded for the entity merged away and keeps the others.
  for (const char* id : {"person-1", "person-2"}) {
    // Both decisions share segment, form and ordinal and differ only in the entity, so the count
    // after the merge depends on the entity alone.
    ok("set_pii_occurrence_override", req({{"segment_id", segment("j", 0)}, {"entity_id", id},
                                           {"surface_norm", "x"}, {"ordinal", 0}, {"decision", "include"}}));
  }
  // Merging an entity into itself is refused, with the message used for a missing entity.
  EXPECT_EQ(error("merge_pii_entities", req({{"from_id", "person-2"}, {"into_id", "person-2"}})),
            "merge failed: entity not found");
  // The entity merged into keeps its id and code. P2 disappears and the others are not renumbered,
  // so codes already in use keep their meaning.
  st = ok("merge_pii_entities", req({{"from_id", "person-2"}, {"into_id", "person-1"}}));
  EXPECT_EQ(codes(st), (std::vector<std::string>{"person-1=P1", "person-3=P3"}));
  ASSERT_EQ(st["overrides"].size(), 1u);
  EXPECT_EQ(st["overrides"][0]["entity_id"], "person-1");
}

TEST_F(PiiCommands, OccurrenceDecisions) {
  add("PERSON", "Anna");
  const auto s1 = segment("j", 1);
  // Passing null leaves the decision out of the request, which removes the stored one.
  const auto decide = [&](int ordinal, Json decision) {
    Json fields = {{"segment_id", s1}, {"entity_id", "person-1"}, {"surface_norm", "anna"}, {"ordinal", ordinal}};
    if (!decision.is_null()) fields["decision"] = decision;
    return ok("set_pii_occurrence_override", req(fields));
  };
  decide(0, "exclude");
  // A second decision for the same mention replaces the first, so one row remains, with the later
  // value.
  Json st = decide(0, "include");
  ASSERT_EQ(st["overrides"].size(), 1u);
  EXPECT_EQ(st["overrides"][0]["decision"], "include");
  // The mention left over keeps ordinal 0. Decisions are stored by ordinal, so the numbering must
  // not depend on which mentions are excluded.
  st = decide(1, "exclude");  // the second mention in the segment only
  EXPECT_EQ(st["occurrences"][1]["spans"].size(), 1u);
  EXPECT_EQ(st["occurrences"][1]["spans"][0]["ordinal"], 0);
  decide(1, nullptr);
  st = decide(0, nullptr);
  EXPECT_EQ(st["overrides"], Json::array());
  // Unknown decision words and negative ordinals are refused. The request with -1 carries no
  // decision, so the ordinal is checked for a removal too.
  EXPECT_NE(error("set_pii_occurrence_override",
                  req({{"segment_id", s1}, {"entity_id", "person-1"}, {"surface_norm", "anna"}, {"ordinal", 0},
                       {"decision", "skip"}})),
            "");
  EXPECT_NE(error("set_pii_occurrence_override",
                  req({{"segment_id", s1}, {"entity_id", "person-1"}, {"surface_norm", "anna"}, {"ordinal", -1}})),
            "");
}

// A decision names its job and segment: a segment of another job is refused and nothing is stored.
TEST_F(PiiCommands, DecisionOnAnotherJobsSegmentIsRefused) {
  add("PERSON", "Anna");
  // Only the segment is foreign here: the job and the entity in the request belong together, so
  // the refusal rests on the segment alone.
  const auto foreign = segment("other", 0);
  EXPECT_EQ(error("set_pii_occurrence_override",
                  req({{"segment_id", foreign}, {"entity_id", "person-1"}, {"surface_norm", "anna"}, {"ordinal", 0},
                       {"decision", "exclude"}})),
            "set pii override: segment " + std::to_string(foreign) + " is not part of job j");
  // The count covers the whole table, so the decision was not stored under the other job either.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM pii_occurrence_overrides"), 0);
}

TEST_F(PiiCommands, DismissFindings) {
  // Dismissing without a registry or a check result is no error; the control stays null.
  EXPECT_EQ(ok("dismiss_pii_finding", req({{"index", 0}}))["control"], nullptr);  // no check ever ran
  add("PERSON", "Anna");
  pii::ControlResult result;
  // The surfaces f0, f1 and f2 show afterwards which findings were removed.
  for (int i = 0; i < 3; ++i) {
    result.findings.push_back({static_cast<std::uint64_t>(i), "f" + std::to_string(i),
                               pii::FindingKind::indirect_identifier, pii::PiiCategory::other, "r", pii::Severity::low});
  }
  result.chunks = 4;
  result.run_at = 9;
  // The check result is written directly, so no check has to run. It needs the registry that the
  // add above made for the job.
  with_conn([&](tl::db::Conn& c) { ASSERT_TRUE(pii::save_pii_control(c, "j", result)); });
  // An index past the end removes nothing and is not an error, in contrast to the negative index
  // at the end of the test.
  EXPECT_EQ(ok("dismiss_pii_finding", req({{"index", 5}}))["control"]["findings"].size(), 3u);
  // Indexes refer to the current list and move up after each dismissal: the first call removes f0,
  // the second f1, and f2 is left. A client has to use the returned list before it dismisses the
  // next one.
  ok("dismiss_pii_finding", req({{"index", 0}}));
  Json st = ok("dismiss_pii_finding", req({{"index", 0}}));
  EXPECT_EQ(st["control"]["findings"].size(), 1u);
  EXPECT_EQ(st["control"]["findings"][0]["surface"], "f2");
  // Dismissing the last finding keeps the check result with its chunk count and run time. An empty
  // list means a check ran and nothing is open, while null means no check ran.
  st = ok("dismiss_pii_finding", req({{"index", 0}}));
  EXPECT_EQ(st["control"], Json::parse("{\"findings\":[],\"chunks\":4,\"failed_chunks\":0,\"run_at\":9}"));
  EXPECT_NE(error("dismiss_pii_finding", req({{"index", -1}})), "");
}

}  // namespace
