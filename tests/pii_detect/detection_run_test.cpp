// The detection run with scripted passes: speaker seeding, patterns, the language-model gate, the
// grouping of mentions, the residue and the suggested entities, progress and failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "app/event_sink.hpp"
#include "pii/normalize.hpp"
#include "pii_detect/run.hpp"
#include "pii_detect/seeding.hpp"
#include "support/pii_fixture.hpp"
#include "support/scripted_llm.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
namespace reg = talvora_offline_lib::pii;
namespace settings = talvora_offline_lib::settings;
namespace llm = talvora_offline_lib::llm;
using Cat = reg::PiiCategory;

// The defaults describe a person who is mentioned but does not speak, so tests spell out only the
// speaking flag or category that matters to them.
pp::PiiMention mention(std::string surface, std::string canonical, std::uint64_t line, bool speaks = false,
                       Cat category = Cat::person) {
  return {std::move(surface), std::move(canonical), line, speaks, category};
}

// A run over a few lines with a local provider; the passes are scripted by each test.
struct Fixture {
  pp::DetectionRunInput input;
  // Passes start unset, and a run has to cope with that: PolicyAndIdentifierRules has a local
  // provider and one residue item but no resolution installed, and still expects the item to be
  // counted.
  pp::DetectionPasses passes;
  int vocabulary_calls = 0;
  int resolve_calls = 0;
  std::vector<pp::ResidueItem> items_seen;

  Fixture() {
    input.profile = settings::default_pii_profile();
    input.lines = {{"Mara Lind spoke to Mara Holt about the plan.", 0},
                   {"Then Mara called 0612345678 and wrote to mara@example.org.", 1},
                   {"Ines agreed.", 2}};
    input.now = 5000;
    input.provider = std::make_shared<talvora_test::ScriptedLlm>();
  }
  void vocabulary(std::vector<pp::PiiMention> mentions) {
    // The lambda keeps a pointer to this fixture for its counter, so a Fixture must not be copied
    // or moved once a pass is installed. The mentions are captured by value and may be temporaries
    // of the caller.
    passes.vocabulary_pass = [this, mentions](const pp::VocabularyRequest&,
                                              const llm::ProviderHandle&) -> tl::Result<pp::VocabularyPassResult> {
      ++vocabulary_calls;
      pp::VocabularyPassResult out;
      out.mentions = mentions;
      out.chunks = 1;
      return out;
    };
  }
  void resolve(std::vector<std::string> settled, std::uint64_t merged = 0) {
    // The settled strings are normalized keys such as "mara", not surfaces. The registry is left
    // untouched: the script only claims that the names are settled and how many were merged, which
    // is enough to see how the run uses the answer.
    passes.resolve_ambiguities = [this, settled, merged](const pp::ResidueRequest& request, reg::PiiRegistry&,
                                                         const llm::ProviderHandle&) {
      ++resolve_calls;
      items_seen = request.items;
      return pp::ResolutionResult{{settled.begin(), settled.end()}, 0, merged, true};
    };
  }
  // A failed run is reported as a test failure and yields an empty result, so the caller's
  // remaining checks still execute. Tests that expect an error call pii_detection_run directly.
  pp::DetectionRunResult run() {
    auto result = pp::pii_detection_run(input, passes);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : pp::DetectionRunResult{};
  }
};

// The match is exact, case included, and the first hit wins. The pointer reaches into the registry
// passed in, so that registry must outlive it and must not gain or lose entities meanwhile.
const reg::PiiEntity* find(const reg::PiiRegistry& r, std::string_view canonical) {
  for (const auto& e : r.entities) {
    if (e.canonical == canonical) return &e;
  }
  return nullptr;
}

std::vector<std::string> forms(const reg::PiiEntity& e) {
  std::vector<std::string> out;
  for (const auto& v : e.variants) out.push_back(v.text);
  return out;
}

TEST(SpeakerSeeding, PlaceholderNames) {
  // Surrounding spaces are ignored, a sign before the number is accepted, and after SPEAKER_
  // anything will do, even a letter.
  for (const char* name : {"", "   ", "Author", "You", " You ", "Speaker 5", "Speaker +3", "SPEAKER_07", "SPEAKER_x"}) {
    EXPECT_TRUE(pp::is_placeholder_speaker_name(name)) << name;
  }
  // Case matters for You and Speaker, and the rest after Speaker must be a whole number.
  // 99999999999 is above 4294967295, the largest unsigned 32-bit value, and is treated as a real
  // name.
  for (const char* name : {"you", "speaker 2", "Speaker", "Speaker 2a", "Speaker 99999999999", "Maria Lopez"}) {
    EXPECT_FALSE(pp::is_placeholder_speaker_name(name)) << name;
  }
}

TEST(DetectionRun, SeedsSpeakersAndRegistersPatternsWithoutALanguageModel) {
  Fixture f;
  f.input.provider = nullptr;
  // Five names give one seed: Speaker 5 and You are placeholders, the second Maria Lopez is a
  // duplicate and the last is blank.
  f.input.seed_names = {"Maria Lopez", "Speaker 5", "You", "Maria Lopez", "  "};
  const auto out = f.run();
  EXPECT_EQ(out.report.seeded_speakers, 1U);
  EXPECT_EQ(out.report.pattern_hits, 2U);
  EXPECT_EQ(out.report.llm_skipped_reason, "no_provider");
  const auto* maria = find(out.registry, "Maria Lopez");
  ASSERT_NE(maria, nullptr);
  EXPECT_EQ(maria->status, reg::EntityStatus::coded);
  EXPECT_EQ(maria->source, reg::EntitySource::seed);
  EXPECT_TRUE(maria->is_participant);
  EXPECT_FALSE(maria->first_position.has_value());
  ASSERT_NE(find(out.registry, "0612345678"), nullptr);
  EXPECT_EQ(find(out.registry, "0612345678")->first_position, 1);
  // Maria Lopez, the phone number and the e-mail address.
  EXPECT_EQ(out.registry.entities.size(), 3U);

  // A name that is already a person only becomes a participant; PERSON off seeds nothing.
  Fixture again;
  again.input.provider = nullptr;
  again.input.registry = out.registry;
  // Index 0 is Maria Lopez because speakers are seeded before the patterns register anything.
  // Clearing the flag lets the second run show that it sets it again.
  again.input.registry.entities[0].is_participant = false;
  // The lower-case spelling must be matched to the existing person. She is not counted as seeded
  // again, and her canonical name keeps its capitals.
  again.input.seed_names = {"maria lopez"};
  const auto second = again.run();
  EXPECT_EQ(second.report.seeded_speakers, 0U);
  EXPECT_TRUE(find(second.registry, "Maria Lopez")->is_participant);

  Fixture off;
  off.input.provider = nullptr;
  for (auto& c : off.input.profile.categories) {
    if (c.category == settings::Category::person) c.enabled = false;
  }
  off.input.seed_names = {"Maria Lopez"};
  EXPECT_EQ(off.run().report.seeded_speakers, 0U);
}

// The gate decides whether the local model may read the transcript. A provider that reports
// itself disabled is no provider: nothing is sent to it.
TEST(DetectionRun, LanguageModelGate) {
  const struct {
    const char* name;
    llm::ProviderHandle provider;
    bool llm_enabled;
    bool only_pattern_categories;
    // An empty reason means the gate is open; every other value is the exact text the report must
    // give.
    std::optional<std::string> reason;
  } cases[] = {
      {"none", nullptr, true, false, "no_provider"},
      {"disabled provider", std::make_shared<llm::NoopProvider>(), true, false, "no_provider"},
      {"none, setting off", nullptr, false, false, "no_provider"},
      {"setting off", std::make_shared<talvora_test::ScriptedLlm>(), false, false, "disabled"},
      {"remote", std::make_shared<talvora_test::ScriptedLlm>("openai_compatible", false), true, false,
       "remote_provider:openai_compatible"},
      {"pattern categories only", std::make_shared<talvora_test::ScriptedLlm>(), true, true, "no_llm_categories"},
      {"local", std::make_shared<talvora_test::ScriptedLlm>(), true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.input.provider = c.provider;
    f.input.llm_enabled = c.llm_enabled;
    if (c.only_pattern_categories) {
      // Only the three categories that patterns cover stay on, which leaves nothing to ask a
      // language model for.
      for (auto& cat : f.input.profile.categories) {
        cat.enabled = cat.category == settings::Category::email || cat.category == settings::Category::phone ||
                      cat.category == settings::Category::account;
      }
    }
    // Ambiguous names so that the resolution would be asked too.
    f.vocabulary({mention("Mara Lind", "Mara Lind", 0), mention("Mara Holt", "Mara Holt", 0),
                  mention("Mara", "Mara", 1)});
    // Nothing is settled by this script; what matters is only whether it gets called.
    f.resolve({});
    const auto out = f.run();
    // Of the gate's checks, a missing provider comes before the setting: with both wrong the
    // reason is no_provider, not disabled.
    EXPECT_EQ(out.report.llm_skipped_reason, c.reason) << c.name;
    EXPECT_EQ(out.report.llm_used, !c.reason) << c.name;
    EXPECT_EQ(f.vocabulary_calls, c.reason ? 0 : 1) << c.name;
    EXPECT_EQ(f.resolve_calls, c.reason ? 0 : 1) << c.name;
  }
}

TEST(DetectionRun, GroupsMentionsIntoIdentities) {
  Fixture f;
  // The bare Mara stands before Mara Lind on purpose, so folding cannot depend on the full name
  // having been seen first. Acme gets one ORG mention against three PERSON mentions, Delta one of
  // each with PERSON first.
  f.vocabulary({mention("Mara", "Mara", 1, true), mention("Mara Lind", "Mara Lind", 0),
                mention("Ines", "Ines", 2), mention("Acme", "Acme", 0, false, Cat::org),
                mention("Acme", "Acme", 0), mention("Acme", "Acme", 1), mention("Acme", "Acme", 2),
                mention("Delta", "Delta", 0), mention("Delta", "Delta", 0, false, Cat::org)});
  const auto out = f.run();
  EXPECT_TRUE(out.report.llm_used);
  // Mentions are counted as delivered, before grouping; the nine end up in the four entities
  // counted at the end.
  EXPECT_EQ(out.report.mentions, 9U);
  // The bare first name folds into the one full name that holds it, with its speaking flag.
  const auto* mara = find(out.registry, "Mara Lind");
  ASSERT_NE(mara, nullptr);
  // The full name leads the forms although the bare one was delivered first.
  EXPECT_EQ(forms(*mara), (std::vector<std::string>{"Mara Lind", "Mara"}));
  EXPECT_TRUE(mara->is_participant);
  EXPECT_EQ(mara->source, reg::EntitySource::llm);
  EXPECT_EQ(mara->status, reg::EntityStatus::coded);
  EXPECT_EQ(find(out.registry, "Mara"), nullptr);
  // Three PERSON mentions outweigh one ORG; on a tie the group formed first wins.
  ASSERT_NE(find(out.registry, "Acme"), nullptr);
  EXPECT_EQ(find(out.registry, "Acme")->category, Cat::person);
  ASSERT_NE(find(out.registry, "Delta"), nullptr);
  EXPECT_EQ(find(out.registry, "Delta")->category, Cat::person);
  // The phone number and the e-mail address are also in the registry, but pattern finds do not
  // count as created.
  EXPECT_EQ(out.report.created, 4U);  // Mara Lind, Ines, Acme, Delta
}

TEST(DetectionRun, AmbiguousBareNamesGoToTheResolutionThenBecomeSuggestions) {
  // Both Mara and mara could be either full name, so there are two ambiguous mentions. They share
  // one normalized form and therefore give one residue item and one suggestion.
  const std::vector<pp::PiiMention> mentions = {mention("Mara Lind", "Mara Lind", 0), mention("Mara Holt", "Mara Holt", 0),
                                                mention("Mara", "Mara", 1, true), mention("mara", "Mara", 1),
                                                mention("Ines", "Ines", 2, true)};
  // Without a local model: counted, collected, never sent; each ambiguous surface becomes one suggestion.
  Fixture remote;
  remote.input.provider = std::make_shared<talvora_test::ScriptedLlm>("anthropic", false);
  remote.input.ner_mentions = mentions;
  // If this script were called, it would settle mara and no suggestion would appear, so the
  // suggestion below is further proof that a remote provider is not asked.
  remote.resolve({"mara"});
  auto out = remote.run();
  EXPECT_TRUE(out.report.ner_used);
  EXPECT_EQ(out.report.ambiguous, 2U);
  EXPECT_EQ(out.report.residue_items, 2U);  // "Mara" once, and the one-word person "Ines"
  EXPECT_EQ(out.report.residue_ms, 0U);
  EXPECT_EQ(remote.resolve_calls, 0);
  const auto* suggested = find(out.registry, "Mara");
  ASSERT_NE(suggested, nullptr);
  EXPECT_EQ(suggested->status, reg::EntityStatus::suggested);
  EXPECT_EQ(suggested->source, reg::EntitySource::llm);
  // The flag comes from the mention with the capital letter, the only one of the two that speaks;
  // one speaking mention is enough for the whole suggestion.
  EXPECT_TRUE(suggested->is_participant);
  EXPECT_EQ(out.report.created, 4U);  // Mara Lind, Mara Holt, Ines, suggested Mara

  // With a local model the resolution sees the items with their contexts; what it settles is
  // not suggested.
  Fixture local;
  local.input.ner_mentions = mentions;
  local.resolve({"mara"}, 1);
  out = local.run();
  EXPECT_EQ(local.resolve_calls, 1);
  EXPECT_EQ(local.vocabulary_calls, 0);
  ASSERT_EQ(local.items_seen.size(), 2U);
  // The item carries the first spelling met and the line it stood on. That line is short enough to
  // be passed whole as context.
  EXPECT_EQ(local.items_seen[0],
            (pp::ResidueItem{"Mara", "Then Mara called 0612345678 and wrote to mara@example.org.", Cat::person}));
  EXPECT_EQ(local.items_seen[1].surface, "Ines");
  EXPECT_EQ(find(out.registry, "Mara"), nullptr);
  // The scripted resolution claimed one merge, and the run adds that number to its own report.
  EXPECT_EQ(out.report.merged, 1U);
}

TEST(DetectionRun, PolicyAndIdentifierRules) {
  Fixture f;
  // Under this policy a person must speak somewhere to be coded. Of the full names only Tom Wolf
  // does, yet Tom Ray still makes the bare Tom ambiguous.
  f.input.profile.policy = settings::PiiPolicy::participants;
  f.vocabulary({mention("Ines Berg", "Ines Berg", 2), mention("Tom Wolf", "Tom Wolf", 0, true),
                mention("Tom", "Tom", 0), mention("Tom Ray", "Tom Ray", 0),
                mention("06 1234 5678", "06 1234 5678", 1, false, Cat::id),
                mention("AB12", "AB12", 1, false, Cat::id)});
  const auto out = f.run();
  EXPECT_EQ(find(out.registry, "Ines Berg"), nullptr);  // never speaks
  ASSERT_NE(find(out.registry, "Tom Wolf"), nullptr);
  // An ambiguous mention of someone who never speaks still becomes a suggestion.
  ASSERT_NE(find(out.registry, "Tom"), nullptr);
  EXPECT_EQ(find(out.registry, "Tom")->status, reg::EntityStatus::suggested);
  // What a pattern found is not found again; a key under six characters is never dropped.
  EXPECT_EQ(find(out.registry, "06 1234 5678"), nullptr);
  EXPECT_NE(find(out.registry, "AB12"), nullptr);
  // Participants: incomplete names are no residue items, only the ambiguous mention is.
  EXPECT_EQ(f.items_seen.size(), 0U);
  EXPECT_EQ(out.report.residue_items, 1U);
}

TEST(DetectionRun, FailingVocabularyPassFailsTheRunAndEmptyNerMentionsSkipIt) {
  Fixture f;
  // This pass stays installed for the second half of the test, where a successful run proves that
  // it was not called.
  f.passes.vocabulary_pass = [](const pp::VocabularyRequest&, const llm::ProviderHandle&) -> tl::Result<pp::VocabularyPassResult> {
    return tl::err("backend error: out of memory");
  };
  auto failed = pp::pii_detection_run(f.input, f.passes);
  ASSERT_FALSE(failed);
  // The error text must arrive unchanged, with no prefix added by the run.
  EXPECT_EQ(failed.error(), "backend error: out of memory");

  // An empty list is not the same as no list: it says that the NER model ran and found nothing, so
  // the language model is not asked to read the transcript in its place.
  f.input.ner_mentions = std::vector<pp::PiiMention>{};
  auto events = std::make_shared<tl::app::RecordingEventSink>();
  f.input.progress.events = events;
  f.input.progress.job_id = "j";
  const auto out = f.run();
  EXPECT_TRUE(out.report.ner_used);
  EXPECT_FALSE(out.report.llm_used);
  EXPECT_EQ(out.report.mentions, 0U);
  // Not being needed is not a refusal, so there is no skip reason although llm_used is false.
  EXPECT_EQ(out.report.llm_skipped_reason, std::nullopt);
  std::vector<double> percents;
  for (const auto& e : events->events()) {
    const auto payload = nlohmann::json::parse(e.payload_json);
    EXPECT_EQ(payload["stage"], "pii-detect-job");
    EXPECT_EQ(payload["job_id"], "j");
    percents.push_back(payload["percent"].get<double>());
  }
  // Progress is a fixed ladder that never goes back and ends at 100. With nothing to read or
  // resolve, only the borders between the stages are reported.
  EXPECT_EQ(percents, (std::vector<double>{2, 70, 82, 100}));
  const auto report = pp::to_ordered_json(out.report);
  // The key order is part of the output, which is why the ordered JSON type is used. An absent
  // reason is written as null rather than left out, so the number of keys stays at 19.
  EXPECT_EQ(report.begin().key(), "ner_used");
  EXPECT_TRUE(report["llm_skipped_reason"].is_null());
  EXPECT_EQ(report.size(), 19U);
}

TEST(DetectionRun, IncompleteNamesAndContexts) {
  // The input is already normalized. Initials and particles do not make a name complete: "van der
  // lind" has one real name word, and so has "j lind".
  for (const char* norm : {"mara", "m. lind", "lind", "van der lind", "j lind"}) {
    EXPECT_TRUE(pp::is_incomplete_name(norm)) << norm;
  }
  // Two real name words are enough, whatever stands between them.
  for (const char* norm : {"mara lind", "mara van der lind", "jose y lopez"}) {
    EXPECT_FALSE(pp::is_incomplete_name(norm)) << norm;
  }
  // Up to 60 characters are kept on each side of the name. Here that is 59 letters and a space,
  // then Mara, then a space and 59 letters, 124 in all.
  const std::string long_line = std::string(70, 'a') + " Mara " + std::string(70, 'b');
  EXPECT_EQ(pp::context_snippet(long_line, "mara"), std::string(60, 'a').substr(0, 59) + " Mara " + std::string(59, 'b'));
  EXPECT_EQ(pp::context_snippet("Mara at the start", "MARA"), "Mara at the start");
  // When the name is not in the line, its first 120 characters serve as context.
  EXPECT_EQ(pp::context_snippet(std::string(130, 'x'), "Mara"), std::string(120, 'x'));
}

class DetectionInputs : public pii_test::Library {};

// Lines in position order (a negative position reads as 0); a speaker is a seed when its name
// differs from its key's default name, placeholders included (the run skips those later).
TEST_F(DetectionInputs, LinesSeedNamesAndANewRegistry) {
  pii_test::add_job(conn(), "j", {"first", "second"});
  // After this the positions are -4 and 1. The line must still sort first by its stored value and
  // only then be read as 0.
  ASSERT_TRUE(conn().execute("UPDATE segments SET position = -4 WHERE job_id = 'j' AND text = 'first'"));
  // Speaker 1 is the default name for SPEAKER_00, and boss has the same name as its key, so
  // neither is a seed. Speaker 5 differs from the default for SPEAKER_01 and is returned, although
  // it looks like a placeholder.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_00', 'Speaker 1'), "
      "('j', 'SPEAKER_01', 'Speaker 5'), ('j', 'SPEAKER_02', 'Maria Lopez'), ('j', 'boss', 'boss'), "
      "('j', 'guest', 'Tom')"));
  // load_detection_inputs is handed the database and not a connection, so the guard used for the
  // inserts is let go first.
  guard_.reset();
  auto profile = settings::default_pii_profile();
  // A blank prefix makes the profile differ from its normalized form, so the comparison below
  // shows that a new registry stores the normalized one.
  profile.categories[0].prefix = "  ";
  const auto in = pp::load_detection_inputs(*db_, "j", profile);
  ASSERT_TRUE(in) << in.error();
  ASSERT_EQ(in->lines.size(), 2U);
  EXPECT_EQ(in->lines[0].text, "first");
  EXPECT_EQ(in->lines[0].position, 0U);
  EXPECT_EQ(in->lines[1].position, 1U);
  EXPECT_EQ(in->seed_names, (std::vector<std::string>{"Speaker 5", "Maria Lopez", "Tom"}));
  EXPECT_EQ(in->registry.rev, 0);
  EXPECT_EQ(in->registry.profile, settings::normalize_pii_profile(profile));
  EXPECT_TRUE(in->registry.entities.empty());
}

}  // namespace
