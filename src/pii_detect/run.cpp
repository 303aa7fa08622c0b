/*
 * Turns one job's lines into an updated registry and a report. Seeded speakers and pattern hits
 * enter the registry first; a gate then decides whether the language model may be used, and the
 * mentions come from the NER pass or the vocabulary pass. group_mentions folds them into
 * identities, which are upserted before the ambiguity resolution works on the same registry.
 * Ambiguous mentions still open after that become suggested entities. Registry and report stay
 * local until the end, so a failed vocabulary pass yields no partial result.
 */
#include "pii_detect/run.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii/state.hpp"
#include "pii_detect/llm_common.hpp"
#include "pii_detect/patterns.hpp"
#include "pii_detect/seeding.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace reg = talvora_offline_lib::pii;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "talvora_offline_lib::pii_detect::run";

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned cannot wrap.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Splits at single spaces and drops empty pieces, so leading, trailing or doubled spaces add no
// token. The views point into the text behind `norm`, which must outlive them.
std::vector<std::string_view> tokens_of(std::string_view norm) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= norm.size()) {
    const std::size_t sp = norm.find(' ', from);
    const std::size_t to = sp == std::string_view::npos ? norm.size() : sp;
    if (to > from) out.push_back(norm.substr(from, to - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  return out;
}

// One name in one category while grouping. A group ends in one of four ways: absorbed by the same
// name in another category, mapped to a fuller name, ambiguous, or settled.
struct MentionGroup {
  std::string canonical;
  std::string canonical_norm;
  std::vector<std::string> variants;
  std::vector<std::string> variant_norms;
  std::uint64_t first_line = 0;
  bool speaks = false;
  PiiCategory category = PiiCategory::other;
  std::uint64_t count = 0;
  bool absorbed = false;
  bool ambiguous = false;
  // An index into the vector of groups, so the groups must keep their order until the folding is
  // done.
  std::optional<std::size_t> mapped_to;

  // Keeps the two variant lists parallel: entry i of one belongs to entry i of the other. The
  // first spelling of a norm wins and later ones are dropped.
  void add_variant(const std::string& surface, std::string norm) {
    if (std::find(variant_norms.begin(), variant_norms.end(), norm) != variant_norms.end()) return;
    variants.push_back(surface);
    variant_norms.push_back(std::move(norm));
  }
};

using GroupKey = std::pair<PiiCategory, std::string>;

// Mentions of an absorbed group appear in neither list; those of a mapped group live on in the
// fuller name's entry.
struct Grouping {
  std::vector<MentionGroup> settled;
  std::vector<PiiMention> ambiguous;
};

Grouping group_mentions(const std::vector<PiiMention>& mentions) {
  std::vector<MentionGroup> groups;
  std::map<GroupKey, std::size_t> index;
  std::vector<GroupKey> mention_keys;
  mention_keys.reserve(mentions.size());
  for (const auto& m : mentions) {
    // Grouping goes by the canonical form, while the variants come from the surfaces, so
    // differently written mentions with one canonical meet in one group.
    GroupKey key{m.category, reg::normalize_surface(m.canonical)};
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      MentionGroup g;
      g.canonical = m.canonical;
      g.canonical_norm = key.second;
      g.first_line = m.line;
      g.category = m.category;
      groups.push_back(std::move(g));
    }
    // Taken only after the push_back above, which may move the groups in memory. The map holds
    // indexes for the same reason.
    MentionGroup& g = groups[it->second];
    g.add_variant(m.surface, reg::normalize_surface(m.surface));
    g.speaks = g.speaks || m.speaks;
    g.first_line = std::min(g.first_line, m.line);
    ++g.count;
    // Kept per mention, at the same position as in `mentions`, so that the ambiguous ones can be
    // traced back to their group below.
    mention_keys.push_back(std::move(key));
  }

  // The same name in two categories: the category with fewer mentions gives way; on a tie, the later.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      // Checked on each turn, because group i may have been absorbed by an earlier i or just now
      // by the previous j.
      if (groups[i].absorbed) break;
      if (groups[j].absorbed || groups[i].category == groups[j].category ||
          groups[i].canonical_norm != groups[j].canonical_norm) {
        continue;
      }
      // With 3 mentions as a person and 1 as an organisation, the organisation is absorbed. Its
      // variants, speaker flag and first line are not carried over.
      if (groups[i].count < groups[j].count) {
        groups[i].absorbed = true;
      } else {
        groups[j].absorbed = true;
      }
    }
  }

  // A bare name belongs to the one fuller name that holds it as a word, or is ambiguous between several.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    MentionGroup& bare = groups[g];
    if (bare.absorbed) continue;
    if (bare.category != PiiCategory::person && bare.category != PiiCategory::org &&
        bare.category != PiiCategory::location) {
      continue;
    }
    if (tokens_of(bare.canonical_norm).size() != 1 || bare.canonical_norm.find(' ') != std::string::npos) continue;
    std::vector<std::size_t> candidates;
    for (std::size_t c = 0; c < groups.size(); ++c) {
      const MentionGroup& full = groups[c];
      // Only groups of the same category that survived the step above can take a bare name in.
      if (c == g || full.absorbed || full.category != bare.category) continue;
      const auto tokens = tokens_of(full.canonical_norm);
      // A target has two words or more and a bare name just one, so a target is never mapped or
      // ambiguous itself and one round of folding is enough.
      if (tokens.size() < 2) continue;
      // Whole words are compared: the norm "york" fits "new york" but not "yorkshire". If "york
      // county" is there as well, "york" has two candidates and becomes ambiguous. Without a
      // candidate it stays an identity of its own.
      if (std::find(tokens.begin(), tokens.end(), bare.canonical_norm) != tokens.end()) candidates.push_back(c);
    }
    if (candidates.size() == 1) {
      bare.mapped_to = candidates[0];
    } else if (candidates.size() > 1) {
      bare.ambiguous = true;
    }
  }

  Grouping out;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const MentionGroup& g = groups[index.at(mention_keys[i])];
    if (g.ambiguous) out.ambiguous.push_back(mentions[i]);
  }
  // The folding writes to a copy with the same order, so `mapped_to` is valid as an index there
  // and the loop reads groups that do not change under it.
  std::vector<MentionGroup> folded = groups;
  for (const auto& g : groups) {
    if (!g.mapped_to) continue;
    MentionGroup& into = folded[*g.mapped_to];
    for (std::size_t v = 0; v < g.variants.size(); ++v) into.add_variant(g.variants[v], g.variant_norms[v]);
    into.speaks = into.speaks || g.speaks;
    into.first_line = std::min(into.first_line, g.first_line);
  }
  for (auto& g : folded) {
    if (!g.absorbed && !g.mapped_to && !g.ambiguous) out.settled.push_back(std::move(g));
  }
  // The upserts follow this order. Groups with the same first line stay in the order in which
  // their names first came up in the mentions.
  std::stable_sort(out.settled.begin(), out.settled.end(),
                   [](const MentionGroup& a, const MentionGroup& b) { return a.first_line < b.first_line; });
  return out;
}

// The categories whose groups are checked against the pattern hits before an upsert. Persons,
// organisations and locations skip that check.
bool is_identifier_category(PiiCategory c) {
  return c == PiiCategory::email || c == PiiCategory::phone || c == PiiCategory::id || c == PiiCategory::account ||
         c == PiiCategory::other;
}

// What a pattern found is not found again by the mentions.
bool pattern_already_has(const reg::PiiRegistry& registry, const MentionGroup& g) {
  std::vector<std::string> keys;
  auto keep = [&](const std::string& text) {
    std::string k = alnum_key(text);
    // Keys under 6 bytes are ignored, since a short run of digits would turn up by chance inside a
    // longer number. A group with only such keys counts as not found.
    if (k.size() >= 6) keys.push_back(std::move(k));
  };
  for (const auto& v : g.variants) keep(v);
  keep(g.canonical);
  if (keys.empty()) return false;
  for (const auto& e : registry.entities) {
    if (e.source != reg::EntitySource::pattern) continue;
    for (const auto& v : e.variants) {
      const std::string have = alnum_key(v.text);
      for (const auto& k : keys) {
        // Either side may be the longer one: a mention with the key "30123456" matches a pattern
        // hit with the key "4930123456", which adds a country code.
        if (have.find(k) != std::string::npos || k.find(have) != std::string::npos) return true;
      }
    }
  }
  return false;
}

bool has_variant_norm(const reg::PiiRegistry& registry, PiiCategory category, std::string_view norm) {
  for (const auto& e : registry.entities) {
    if (e.category != category) continue;
    for (const auto& v : e.variants) {
      if (v.norm == norm) return true;
    }
  }
  return false;
}

}  // namespace

void ProgressContext::report(double percent) const {
  if (runs) runs->set(job_id, percent);
  if (events) app::emit_transcription_event(*events, app::event::Progress{"pii-detect-job", percent, job_id});
}

nlohmann::ordered_json to_ordered_json(const PiiRunReport& r) {
  nlohmann::ordered_json j;
  j["ner_used"] = r.ner_used;
  j["ner_ms"] = r.ner_ms;
  j["llm_used"] = r.llm_used;
  // The key is written in either case, with null when nothing was skipped.
  j["llm_skipped_reason"] = r.llm_skipped_reason ? nlohmann::ordered_json(*r.llm_skipped_reason) : nullptr;
  j["chunks"] = r.chunks;
  j["failed_chunks"] = r.failed_chunks;
  j["mentions"] = r.mentions;
  j["rejected_surfaces"] = r.rejected_surfaces;
  j["pattern_hits"] = r.pattern_hits;
  j["seeded_speakers"] = r.seeded_speakers;
  j["created"] = r.created;
  j["merged"] = r.merged;
  j["ambiguous"] = r.ambiguous;
  j["residue_items"] = r.residue_items;
  j["elapsed_ms"] = r.elapsed_ms;
  j["reading_ms"] = r.reading_ms;
  j["residue_ms"] = r.residue_ms;
  j["prompt_chars"] = r.prompt_chars;
  j["reply_chars"] = r.reply_chars;
  return j;
}

std::string alnum_key(std::string_view text) {
  const std::string norm = reg::normalize_surface(text);
  std::string out;
  std::string_view s = norm;
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    // At least one byte is taken per turn, so the loop ends even if the decoder reports a length
    // of zero.
    const std::size_t len = std::max<std::size_t>(1, d.len);
    if (util::text::is_alphanumeric(d.cp)) out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// The input is taken by value and partly emptied: the registry and the NER mentions are moved out,
// while the lines must stay intact because the passes and the residue read them later.
Result<DetectionRunResult> pii_detection_run(DetectionRunInput in, const DetectionPasses& passes) {
  const auto started = Clock::now();
  PiiRunReport report;
  reg::PiiRegistry registry = std::move(in.registry);
  const settings::Profile profile = settings::normalize_pii_profile(in.profile);
  const auto& categories = profile.categories;
  in.progress.report(2);

  // Named speakers first, then the fixed-shape data of every line.
  report.seeded_speakers = seed_speakers(registry, in.seed_names, categories, in.now);
  for (const auto& line : in.lines) {
    const auto hits = detect_patterns(line.text);
    register_pattern_hits(registry, hits, line.position, in.now, categories, report.pattern_hits);
  }

  // The gate: only a configured, enabled provider that runs on this machine may read the text. A
  // provider that reports itself disabled is no provider at all.
  std::vector<settings::Category> llm_categories;
  // E-mail, phone and account are not asked of the model. If nothing else is enabled the list
  // stays empty, which closes the gate below.
  for (const auto& c : categories) {
    if (c.enabled && c.category != settings::Category::email && c.category != settings::Category::phone &&
        c.category != settings::Category::account) {
      llm_categories.push_back(c.category);
    }
  }
  llm::ProviderHandle provider = in.provider;
  const std::optional<ProviderRefusal> refusal =
      provider ? provider_refusal(*provider, in.cancel)
               : std::optional<ProviderRefusal>(ProviderRefusal{ProviderRefusal::Kind::no_provider, "no_provider"});
  // The order of the branches picks the reported reason: a missing provider comes before
  // "disabled", and "disabled" before other refusals. A refused provider with the model switched
  // off is thus reported as "disabled".
  if (refusal && refusal->kind == ProviderRefusal::Kind::no_provider) {
    report.llm_skipped_reason = refusal->reason;
  } else if (!in.llm_enabled) {
    report.llm_skipped_reason = "disabled";
  } else if (refusal) {
    report.llm_skipped_reason = refusal->reason;
  } else if (llm_categories.empty()) {
    report.llm_skipped_reason = "no_llm_categories";
  }
  // Both later uses of the model test this handle, so resetting it here closes the gate for the
  // vocabulary pass and the resolution alike.
  if (report.llm_skipped_reason) provider.reset();

  // The mentions: the NER pass's when it ran, else the vocabulary pass's.
  std::vector<PiiMention> mentions;
  // Presence counts, not content: an NER pass that found nothing still rules out the vocabulary
  // pass. The provider stays available for the resolution.
  if (in.ner_mentions) {
    report.ner_used = true;
    mentions = std::move(*in.ner_mentions);
    report.mentions = mentions.size();
    in.progress.report(70);
  } else if (provider && passes.vocabulary_pass) {
    report.llm_used = true;
    std::vector<std::string> known_speakers;
    for (const auto& name : in.seed_names) {
      if (!is_placeholder_speaker_name(name)) known_speakers.push_back(name);
    }
    const VocabularyRequest request{in.lines, known_speakers, profile, llm_categories, in.progress};
    // The request holds references to locals and to `in`, so it is valid only during this call.
    VocabularyPassResult outcome = TRY(passes.vocabulary_pass(request, provider));
    // A pass that could read nothing reports why; the resolution may still use the model.
    if (outcome.skipped_reason) {
      report.llm_used = false;
      report.llm_skipped_reason = std::move(outcome.skipped_reason);
    }
    mentions = std::move(outcome.mentions);
    report.mentions = mentions.size();
    report.chunks = outcome.chunks;
    report.failed_chunks = outcome.failed_chunks;
    report.rejected_surfaces = outcome.rejected_surfaces;
    report.reading_ms = outcome.reading_ms;
    report.prompt_chars = outcome.prompt_chars;
    report.reply_chars = outcome.reply_chars;
  }
  in.progress.report(82);

  Grouping grouping = group_mentions(mentions);
  report.ambiguous = grouping.ambiguous.size();

  // Taken after seeding and patterns but before the upserts below. Later, the settled names would
  // be in the registry themselves, and an incomplete one would pass as already known and never
  // reach the residue.
  std::set<std::string> known_person_names;
  for (const auto& e : registry.entities) {
    if (e.category != PiiCategory::person) continue;
    for (const auto& v : e.variants) known_person_names.insert(v.norm);
  }

  for (const auto& g : grouping.settled) {
    // Under the participants policy a person who does not speak is left out of the registry here.
    if (profile.policy == settings::PiiPolicy::participants && g.category == PiiCategory::person && !g.speaks) {
      continue;
    }
    if (is_identifier_category(g.category) && pattern_already_has(registry, g)) continue;
    reg::UpsertInput up;
    up.category = g.category;
    up.surface = g.canonical;
    up.further = g.variants;
    up.source = reg::EntitySource::llm;
    up.status = reg::EntityStatus::coded;
    up.is_participant = g.speaks;
    // Capped at INT64_MAX, since a larger line number would not fit the signed position.
    up.first_position = static_cast<std::int64_t>(std::min<std::uint64_t>(g.first_line, INT64_MAX));
    up.created_at = in.now;
    const auto outcome = reg::upsert_pii_entity(registry, up, categories).second;
    if (outcome == reg::UpsertOutcome::created) ++report.created;
    if (outcome == reg::UpsertOutcome::merged) ++report.merged;
  }

  // The residue: doubtful names, each once per category and norm.
  std::vector<SettledIdentity> settled;
  settled.reserve(grouping.settled.size());
  // Groups skipped by the upsert loop are passed on too; the collection gets the policy and
  // applies it itself.
  for (const auto& g : grouping.settled) {
    settled.push_back({g.canonical, g.variants, g.first_line, g.speaks, g.category});
  }
  const std::vector<std::string> known_person_norms(known_person_names.begin(), known_person_names.end());
  const std::vector<ResidueItem> items =
      collect_residue_items(grouping.ambiguous, settled, known_person_norms, in.lines, profile.policy);
  report.residue_items = items.size();

  std::set<std::string> settled_surfaces;
  // Runs after the upserts because it adds forms to entities and merges them in place, so the
  // identities of this run have to be there already.
  if (!items.empty() && provider && passes.resolve_ambiguities) {
    const ResidueRequest request{items, grouping.ambiguous, profile};
    ResolutionResult resolution = passes.resolve_ambiguities(request, registry, provider);
    report.residue_ms = resolution.residue_ms;
    report.merged += resolution.merged;
    settled_surfaces = std::move(resolution.settled_surfaces);
  }

  // Ambiguous mentions nobody settled stay as suggestions.
  for (const auto& m : grouping.ambiguous) {
    const std::string norm = reg::normalize_surface(m.surface);
    // The registry is searched anew for each mention, so forms added by the resolution or by an
    // earlier turn of this loop also prevent a suggestion.
    if (settled_surfaces.contains(norm) || has_variant_norm(registry, m.category, norm)) continue;
    reg::UpsertInput up;
    up.category = m.category;
    up.surface = m.surface;
    up.source = reg::EntitySource::llm;
    up.status = reg::EntityStatus::suggested;
    up.is_participant = m.speaks;
    up.first_position = static_cast<std::int64_t>(std::min<std::uint64_t>(m.line, INT64_MAX));
    up.created_at = in.now;
    if (reg::upsert_pii_entity(registry, up, categories).second == reg::UpsertOutcome::created) ++report.created;
  }

  report.elapsed_ms = ms_since(started);
  // The log gets counts and durations only, no names or text from the transcript.
  TLOG_INFO(kLogTarget, "pii detection run", {"elapsed_ms", report.elapsed_ms}, {"reading_ms", report.reading_ms},
            {"residue_ms", report.residue_ms}, {"chunks", report.chunks}, {"mentions", report.mentions},
            {"prompt_chars", report.prompt_chars}, {"reply_chars", report.reply_chars});
  in.progress.report(100);
  return DetectionRunResult{std::move(registry), report};
}

}  // namespace talvora_offline_lib::pii_detect
