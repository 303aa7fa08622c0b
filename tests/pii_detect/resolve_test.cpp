// The ambiguity resolution: which doubtful names become items and with what context, the request,
// and how the model's decisions exclude public figures, add forms and merge entities.
#include <gtest/gtest.h>

#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii_detect/resolve.hpp"
#include "settings/pii_profile.hpp"
#include "support/scripted_llm.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
namespace reg = talvora_offline_lib::pii;
namespace llm = talvora_offline_lib::llm;
using reg::PiiCategory;
using talvora_test::ScriptedLlm;

// The names are given in normalized lower-case form. A name is complete when a written-out first
// name and a surname are both there: an initial, with or without its dot, does not count as a
// first name, and neither do surname particles, so "van der lind" is as incomplete as "lind".
TEST(Resolve, IncompleteNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mara", true},           {"mara lind", false}, {"m. lind", true},      {"lind", true},
      {"mara van der lind", false}, {"van der lind", true}, {"j lind", true}, {"maria y lind", false},
  };
  for (const auto& [norm, want] : cases) EXPECT_EQ(pp::is_incomplete_name(norm), want) << norm;
}

TEST(Resolve, ContextSnippet) {
  const std::string before(70, 'a');
  const std::string after(70, 'b');
  EXPECT_EQ(pp::context_snippet("Mara went home", "mara"), "Mara went home");
  // Up to 60 characters are kept on each side of the name: 70 before it lose their first 10, and
  // 70 after it are cut to 60. The search ignores case, and the snippet keeps the spelling of the
  // line.
  EXPECT_EQ(pp::context_snippet(before + "Mara" + after, "MARA"), before.substr(10) + "Mara" + after.substr(0, 60));
  const std::string long_line(130, 'z');
  // The name does not occur in this line, so the snippet falls back to the first 120 characters.
  EXPECT_EQ(pp::context_snippet(long_line, "Mara"), long_line.substr(0, 120));
  // Characters, not bytes: ten two-byte letters before the name are all kept.
  EXPECT_EQ(pp::context_snippet("\u00e9\u00e9\u00e9\u00e9\u00e9 Mara", "mara"), "\u00e9\u00e9\u00e9\u00e9\u00e9 Mara");
}

// Each settled entry tests one reason to be kept or left out: "Lind" and "M. Lind" are incomplete,
// "Greta Lind" is a full name, "Acme" is no person, and "Tove" was known already.
TEST(Resolve, CollectsAmbiguousMentionsThenIncompletePersonNames) {
  const std::vector<pp::DetectionLine> lines = {{"Mara said hi", 1}, {"Then Lind left, and M. Lind too", 2}};
  const std::vector<pp::PiiMention> ambiguous = {{"Mara", "Mara", 1, true, PiiCategory::person},
                                                 {"mara", "mara", 1, false, PiiCategory::person}};
  const std::vector<pp::SettledIdentity> settled = {
      {"Lind", {"Lind"}, 2, false, PiiCategory::person},
      {"Greta Lind", {"Greta Lind"}, 2, false, PiiCategory::person},
      {"M. Lind", {"M. Lind"}, 2, false, PiiCategory::person},
      {"Acme", {"Acme"}, 2, false, PiiCategory::org},
      {"Tove", {"Tove"}, 2, false, PiiCategory::person},  // known before the run
  };
  // Known names are held in normalized form, which is how "tove" matches the settled "Tove".
  const std::vector<std::string> known{"tove"};
  auto items = pp::collect_residue_items(ambiguous, settled, known, lines, tl::settings::PiiPolicy::natural_persons);
  // "Mara" and "mara" count as one name, so two ambiguous mentions give one item; the two
  // incomplete settled names follow it.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (pp::ResidueItem{"Mara", "Mara said hi", PiiCategory::person}));
  EXPECT_EQ(items[1].surface, "Lind");
  EXPECT_EQ(items[2].surface, "M. Lind");

  // The participants policy brings the same input down from three items to one.
  auto only = pp::collect_residue_items(ambiguous, settled, known, lines, tl::settings::PiiPolicy::participants);
  ASSERT_EQ(only.size(), 1u);

  std::vector<pp::PiiMention> many;
  for (int i = 0; i < 81; ++i) many.push_back({"Name" + std::to_string(i), "", 1, false, PiiCategory::person});
  // All 81 names differ, so the missing one is due to the limit of 80 items and not to duplicates
  // being folded.
  EXPECT_EQ(pp::collect_residue_items(many, {}, {}, lines, tl::settings::PiiPolicy::all_persons).size(), 80u);
}

// Fills the registry through the ordinary upsert, in the order given, so the tests can address
// people by index. Everyone starts as coded, which makes a later change to excluded visible.
reg::PiiRegistry registry_with(const std::vector<std::pair<std::string, std::vector<std::string>>>& people) {
  reg::PiiRegistry r;
  r.profile = tl::settings::default_pii_profile();
  for (const auto& [canonical, forms] : people) {
    std::vector<std::string> further(forms.begin(), forms.end());
    reg::UpsertInput in;
    in.category = PiiCategory::person;
    in.surface = canonical;
    in.further = further;
    in.source = reg::EntitySource::llm;
    in.status = reg::EntityStatus::coded;
    reg::upsert_pii_entity(r, in, r.profile.categories);
  }
  return r;
}

TEST(Resolve, AppliesDecisions) {
  reg::PiiRegistry r = registry_with({{"Mara Lind", {}}, {"Olof Palme", {}}, {"Lind", {}}});
  // Adds "speaker" to this person's entry in the list of known identities sent to the model.
  r.entities[0].is_participant = true;
  // "Lind" is missing here on purpose: it is an item for the model but no ambiguous mention, so
  // its decision can change the registry without adding a settled surface.
  const std::vector<pp::PiiMention> ambiguous = {{"Mara", "Mara", 1, false, PiiCategory::person},
                                                 {"Olof", "Olof", 1, false, PiiCategory::person},
                                                 {"Kim", "Kim", 1, false, PiiCategory::person}};
  // The line break in the second context has to arrive as a space in the request, because each
  // item takes one line there.
  const std::vector<pp::ResidueItem> items = {{"Mara", "Mara came", PiiCategory::person},
                                              {"Olof", "Olof Palme\nspoke", PiiCategory::person},
                                              {"Kim", "Kim", PiiCategory::person},
                                              {"Lind", "Lind", PiiCategory::person}};
  auto provider = std::make_shared<ScriptedLlm>();
  provider->reply(
      "{\"d\":["
      "[\"Mara\", \"mara lind\", 0, \"P\"],"    // merge target by norm: form added, settled
      "[\"\u201cOlof\u201d\", \"\", 1, \"P\"],"  // public under natural_persons: settled, nothing to exclude
      "[\"Olof Palme\", \"\", 1, \"X\"],"        // matches no item: ignored
      "[\"Kim\", \"Nobody Known\", 0, \"P\"],"   // merge target unknown: stays unsettled
      "[\"Lind\", \"Mara Lind\", 0, \"x\"],"     // lower-case letter: dropped
      "[\"Lind\", \"Mara Lind\", 0, \"OTHER\"]"  // incomplete name merged into its full name
      "]}");
  pp::ResolutionInput in;
  in.items = items;
  in.ambiguous = ambiguous;
  in.profile = tl::settings::default_pii_profile();
  in.provider = provider;
  // Changes `r` in place; the returned value reports which ambiguous surfaces were settled and how
  // many merges took place.
  auto res = pp::resolve_residue(in, r);

  // All four items travel in a single request.
  ASSERT_EQ(provider->call_count(), 1u);
  const auto call = provider->calls()[0];
  EXPECT_EQ(call.messages[0].content, pp::resolve_system_prompt(tl::settings::PiiPolicy::natural_persons));
  EXPECT_EQ(call.messages[1].content,
            "Known identities: Mara Lind (PERSON, speaker); Olof Palme (PERSON); Lind (PERSON)\nItems:\n"
            "- \"Mara\" (PERSON) \u2014 context: \"\u2026Mara came\u2026\"\n"
            "- \"Olof\" (PERSON) \u2014 context: \"\u2026Olof Palme spoke\u2026\"\n"
            "- \"Kim\" (PERSON) \u2014 context: \"\u2026Kim\u2026\"\n"
            "- \"Lind\" (PERSON) \u2014 context: \"\u2026Lind\u2026\"\n");
  EXPECT_EQ(call.options.max_tokens, 1024u);
  EXPECT_EQ(call.options.seed, 7u);
  EXPECT_TRUE(call.options.grammar->starts_with("root ::= \"{\" ws \"\\\"d\\\"\""));

  // "kim" is absent because its merge target is not in the registry, and "lind" because it was no
  // ambiguous mention.
  EXPECT_EQ(res.settled_surfaces, (std::set<std::string>{"mara", "olof"}));
  // Counts the form "Mara" added to Mara Lind and the entity "Lind" folded into the same person.
  // The decision on "Kim" adds nothing.
  EXPECT_EQ(res.merged, 2u);
  ASSERT_EQ(r.entities.size(), 2u);  // Lind folded into Mara Lind
  std::vector<std::string> forms;
  for (const auto& v : r.entities[0].variants) forms.push_back(v.text);
  // The forms follow the order of the decisions: the name itself, then "Mara", then "Lind".
  EXPECT_EQ(forms, (std::vector<std::string>{"Mara Lind", "Mara", "Lind"}));
  EXPECT_EQ(r.entities[1].status, reg::EntityStatus::coded);  // Olof Palme has no form "olof"
}

TEST(Resolve, PublicFiguresAreExcludedOnlyForNaturalPersons) {
  for (auto policy : {tl::settings::PiiPolicy::natural_persons, tl::settings::PiiPolicy::all_persons}) {
    // "Palme" is registered as a further form, so the decision finds the entity even though its
    // canonical name is "Olof Palme".
    reg::PiiRegistry r = registry_with({{"Olof Palme", {"Palme"}}});
    const std::vector<pp::ResidueItem> items = {{"Palme", "Palme", PiiCategory::person}};
    auto provider = std::make_shared<ScriptedLlm>();
    // Both policies get the same reply with the public flag set to 1, so a different outcome can
    // come from the policy alone.
    provider->reply("{\"d\":[[\"Palme\",\"\",1,\"P\"]]}");
    pp::ResolutionInput in;
    in.items = items;
    in.profile = tl::settings::default_pii_profile();
    in.profile.policy = policy;
    in.provider = provider;
    auto res = pp::resolve_residue(in, r);
    EXPECT_TRUE(res.settled_surfaces.empty());  // not an ambiguous mention
    EXPECT_EQ(r.entities[0].status, policy == tl::settings::PiiPolicy::natural_persons ? reg::EntityStatus::excluded
                                                                                        : reg::EntityStatus::coded);
  }
}

TEST(Resolve, NoCallWithoutALocalModelAndFailuresChangeNothing) {
  const std::vector<pp::ResidueItem> items = {{"Mara", "Mara", PiiCategory::person}};
  reg::PiiRegistry r = registry_with({{"Mara Lind", {}}});
  // A full copy taken before the calls, to compare entity by entity at the end.
  const reg::PiiRegistry before = r;
  pp::ResolutionInput in;
  in.items = items;
  in.profile = tl::settings::default_pii_profile();

  // With this provider no request is made, and `called` is how the caller learns of it.
  in.provider = std::make_shared<llm::NoopProvider>();
  EXPECT_FALSE(pp::resolve_residue(in, r).called);

  auto failing = std::make_shared<ScriptedLlm>();
  // The script is used up in order: the first call below meets a backend error, the second a reply
  // that can't be parsed.
  failing->fail(llm::LlmError::backend("boom"));
  failing->reply("no json at all");
  in.provider = failing;
  auto a = pp::resolve_residue(in, r);
  auto b = pp::resolve_residue(in, r);
  // A call that failed still counts as made, which sets it apart from the case without a model.
  // Neither failure settles a surface.
  EXPECT_TRUE(a.called && b.called);
  EXPECT_TRUE(a.settled_surfaces.empty() && b.settled_surfaces.empty());
  // Holds for both failures together, since the two calls worked on the same registry.
  EXPECT_EQ(r.entities, before.entities);
}

}  // namespace
