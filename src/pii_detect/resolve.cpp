/*
 * Settles names that a scan could not place by asking a language model, in one call, which known
 * identity each belongs to. The items from collect_residue_items reach resolve_residue through its
 * input; it builds the prompts and the grammar, has the reply decoded into decisions and applies
 * them to the registry one by one. Names are compared in their normalize_surface form throughout,
 * so the spelling the model returns need not match exactly. A refused, failed or undecodable call
 * returns before the registry is touched.
 */
#include "pii_detect/resolve.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii_detect/llm_common.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace json = util::json;
namespace reg = talvora_offline_lib::pii;
using Clock = std::chrono::steady_clock;
using talvora_offline_lib::pii::normalize_surface;

// Compared exactly, so the entries must stay lower case and the word tested must already be
// normalised. The array size has to follow the list.
constexpr std::array<std::string_view, 22> kParticles = {"y",   "de",  "du",  "le",  "la",  "zu",  "di",   "da",
                                                         "op",  "van", "der", "den", "het", "ten", "ter",  "des",
                                                         "les", "von", "del", "dos", "das", "della"};

bool is_particle(std::string_view w) { return std::find(kParticles.begin(), kParticles.end(), w) != kParticles.end(); }

// Decoding to code points lets context_snippet count and cut in characters, so a cut never falls
// inside a UTF-8 sequence.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

std::string from_code_points(std::span<const char32_t> cps) {
  std::string out;
  for (char32_t c : cps) util::text::append_utf8(out, c);
  return out;
}

// Null when no line has this position; the callers then go on with an empty context.
const DetectionLine* line_at(std::span<const DetectionLine> lines, std::uint64_t position) {
  for (const auto& l : lines)
    if (l.position == position) return &l;
  return nullptr;
}

// Plain equality against the stored norm, so the argument must have been through
// normalize_surface.
bool has_variant_norm(const reg::PiiEntity& e, std::string_view norm) {
  return std::any_of(e.variants.begin(), e.variants.end(), [&](const reg::Variant& v) { return v.norm == norm; });
}

// The first entity in registry order wins, within one category only. With `or_canonical` the
// canonical name counts too, which merge targets need because the prompt lists identities by that
// name. The result points into the registry's own list, so copy what you need from it before a
// call that changes the list.
reg::PiiEntity* entity_with_form(reg::PiiRegistry& registry, reg::PiiCategory c, std::string_view norm,
                                 bool or_canonical) {
  for (auto& e : registry.entities) {
    if (e.category != c) continue;
    if (has_variant_norm(e, norm)) return &e;
    if (or_canonical && normalize_surface(e.canonical) == norm) return &e;
  }
  return nullptr;
}

}  // namespace

// A name is complete with at least two real words and no initial. "jan de vries" has two real
// words, as "de" is a particle, and is complete; "j. de vries" has one real word and one initial,
// and is not. An empty norm counts as incomplete.
bool is_incomplete_name(std::string_view norm) {
  std::size_t real = 0;
  std::size_t initials = 0;
  std::size_t pos = 0;
  // The last word sets `pos` to size + 1, which ends the loop; an empty norm makes one pass with
  // an empty word.
  while (pos <= norm.size()) {
    std::size_t sp = norm.find(' ', pos);
    if (sp == std::string_view::npos) sp = norm.size();
    const std::string_view word = norm.substr(pos, sp - pos);
    pos = sp + 1;
    if (word.empty()) continue;
    const std::size_t len = reg::char_count(util::text::trim_back(word, "."));
    // "y" is a particle and not an initial: "ortega y gasset" has two real words and stays
    // complete.
    if (len == 1 && word != "y") ++initials;
    if (len >= 2 && !is_particle(word)) ++real;
  }
  return real < 2 || initials > 0;
}

// Finds the first occurrence ignoring case and returns it with up to 60 code points on each side.
// An empty name matches at index 0 and so yields the first 60 code points of the text.
std::string context_snippet(std::string_view text, std::string_view name) {
  const std::vector<char32_t> t = code_points(text);
  const std::vector<char32_t> n = code_points(name);
  // Simple case mapping keeps one code point per code point, so indices stay those of the text.
  auto lower = [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); };
  std::size_t found = std::string::npos;
  if (n.size() <= t.size()) {
    for (std::size_t i = 0; i + n.size() <= t.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < n.size() && match; ++k) match = lower(t[i + k]) == lower(n[k]);
      if (match) {
        found = i;
        break;
      }
    }
  }
  std::span<const char32_t> all(t);
  // Without an occurrence the opening of the text, at most 120 code points, serves as context.
  if (found == std::string::npos) return from_code_points(all.first(std::min<std::size_t>(120, t.size())));
  // The comparison comes first because the indices are unsigned and would wrap. With a name of 5
  // found at 100 in a text of 200, the snippet runs from 40 to 165.
  const std::size_t begin = found >= 60 ? found - 60 : 0;
  const std::size_t end = std::min(t.size(), found + n.size() + 60);
  return from_code_points(all.subspan(begin, end - begin));
}

// Ambiguous mentions go in before settled names, so they win over duplicates and are the last to
// be lost when the list is cut.
std::vector<ResidueItem> collect_residue_items(std::span<const PiiMention> ambiguous,
                                               std::span<const SettledIdentity> settled,
                                               std::span<const std::string> known_person_norms,
                                               std::span<const DetectionLine> lines, settings::PiiPolicy policy) {
  std::vector<ResidueItem> items;
  std::vector<std::pair<reg::PiiCategory, std::string>> seen;
  // The key is category plus norm: the same spelling in two categories gives two items, while a
  // repeat in one category keeps the first item and its context.
  auto add = [&](reg::PiiCategory c, std::string norm, ResidueItem item) {
    if (std::find(seen.begin(), seen.end(), std::make_pair(c, norm)) != seen.end()) return;
    seen.emplace_back(c, std::move(norm));
    items.push_back(std::move(item));
  };
  for (const auto& m : ambiguous) {
    const DetectionLine* line = line_at(lines, m.line);
    add(m.category, normalize_surface(m.surface),
        {m.surface, context_snippet(line ? std::string_view(line->text) : std::string_view(), m.surface), m.category});
  }
  // Under the participants policy only the ambiguous mentions are asked about.
  if (policy != settings::PiiPolicy::participants) {
    for (const auto& s : settled) {
      if (s.category != reg::PiiCategory::person) continue;
      std::string norm = normalize_surface(s.canonical);
      if (!is_incomplete_name(norm)) continue;
      if (std::find(known_person_norms.begin(), known_person_norms.end(), norm) != known_person_norms.end()) continue;
      const DetectionLine* line = line_at(lines, s.first_line);
      // The snippet is searched with the first variant, since a canonical form that the line does
      // not contain would only yield the line's opening.
      const std::string& form = s.variants.empty() ? s.canonical : s.variants.front();
      add(reg::PiiCategory::person, std::move(norm),
          {s.canonical, context_snippet(line ? std::string_view(line->text) : std::string_view(), form),
           reg::PiiCategory::person});
    }
  }
  if (items.size() > kMaxResidueItems) items.resize(kMaxResidueItems);
  return items;
}

// The four columns are decoded by position, so their order here must agree with resolve_grammar
// and read_residue_reply.
std::string resolve_system_prompt(settings::PiiPolicy policy) {
  return fmt::format(
      "You resolve ambiguous names from a transcript's personal-data scan.\n"
      "Scope: {}\n"
      "Reply with one row per item: [surface, merge_into, public, letter].\n"
      "- merge_into: the known identity this item refers to (copy its name exactly), or an empty string if unsure "
      "or if it is a new identity.\n"
      "- public: 1 only for politicians, celebrities, historical figures and other people known to the general "
      "public, else 0.\n"
      "- letter: P person, O organization, L place, I id number, D date, R role, G age, X other.\n"
      "Never invent identities. Prefer an empty merge_into over a guess. Work in the transcript's language.",
      policy_scope_sentence(policy));
}

// Excluded identities are left out, so the model is not offered them as merge targets.
std::string resolve_user_text(std::span<const ResidueItem> items, const reg::PiiRegistry& registry) {
  std::string known;
  for (const auto& e : registry.entities) {
    if (e.status == reg::EntityStatus::excluded) continue;
    if (!known.empty()) known += "; ";
    known += e.is_participant ? fmt::format("{} ({}, speaker)", e.canonical, reg::category_name(e.category))
                              : fmt::format("{} ({})", e.canonical, reg::category_name(e.category));
  }
  std::string out = known.empty() ? "Known identities: none yet" : "Known identities: " + known;
  out += "\nItems:\n";
  for (const auto& item : items) {
    // Works on a copy; newlines become spaces so that each item's context stays on its own line.
    std::string context = item.context;
    std::replace(context.begin(), context.end(), '\n', ' ');
    out += fmt::format("- \"{}\" ({}) \u2014 context: \"\u2026{}\u2026\"\n", item.surface,
                       reg::category_name(item.category), context);
  }
  return out;
}

// The row list may be empty, and `bit` limits the public column to 0 or 1. The rules `ws`,
// `string` and `cat` used here must come from grammar_common_rules.
std::string resolve_grammar() {
  std::string g =
      "root ::= \"{\" ws \"\\\"d\\\"\" ws \":\" ws \"[\" ws (row (ws \",\" ws row)*)? ws \"]\" ws \"}\"\n"
      "row ::= \"[\" ws string ws \",\" ws string ws \",\" ws bit ws \",\" ws cat ws \"]\"\n"
      "bit ::= [01]\n";
  g += grammar_common_rules();
  return g;
}

// Strict on form, lenient on content: one cell of the wrong type fails the whole reply, whereas an
// unknown letter or an empty surface drops just that row.
Result<std::vector<ResidueDecision>> read_residue_reply(std::string_view reply) {
  const std::string_view object = TRY(extract_json_object(reply));
  auto rows = reply_rows(object, "d", 4);
  if (!rows) return err("json: " + rows.error());
  struct Row {
    std::string surface, merge_into, letter;
    std::uint8_t is_public = 0;
  };
  std::vector<Row> decoded;
  for (const auto& v : rows->items()) {
    const auto& e = v.items();
    Row r;
    Status ok = json::decode_json(e[0], r.surface);
    if (ok) ok = json::decode_json(e[1], r.merge_into);
    if (ok) ok = json::decode_json(e[2], r.is_public);
    if (ok) ok = json::decode_json(e[3], r.letter);
    if (!ok) return err("json: " + ok.error());
    decoded.push_back(std::move(r));
  }
  std::vector<ResidueDecision> out;
  for (const Row& r : decoded) {
    const auto category = read_reply_category(r.letter);
    if (!category) continue;
    std::string surface = strip_quotes(util::text::trim(r.surface));
    if (surface.empty()) continue;
    // A target that is empty after trimming and unquoting becomes nullopt, which resolve_residue
    // takes as "no merge".
    std::string target = strip_quotes(util::text::trim(r.merge_into));
    out.push_back({std::move(surface), target.empty() ? std::nullopt : std::optional<std::string>(std::move(target)),
                   r.is_public != 0, *category});
  }
  return out;
}

// `called` stays false when there are no items, no provider or a refusal, and is true once the
// model was asked, even if the call failed.
ResolutionResult resolve_residue(const ResolutionInput& input, reg::PiiRegistry& registry) {
  ResolutionResult result;
  if (input.items.empty()) return result;
  if (!input.provider) return result;
  if (auto refusal = provider_refusal(*input.provider, input.cancel)) {
    TLOG_INFO(kResolveLogTarget, "pii residue not resolved: no local model", {"reason", refusal->reason});
    return result;
  }
  llm::GenerationOptions options;
  options.temperature = kLlmTemperature;
  options.seed = kLlmSeed;
  options.max_tokens = kResolveAnswerTokens;
  options.grammar = resolve_grammar();
  options.think_budget = llm::ThinkBudget::off();
  std::vector<llm::LlmMessage> messages{{llm::LlmRole::System, resolve_system_prompt(input.profile.policy)},
                                        {llm::LlmRole::User, resolve_user_text(input.items, registry)}};
  const auto started = Clock::now();
  auto reply = input.provider->complete(std::move(messages), std::move(options), input.cancel);
  result.called = true;
  result.residue_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (!reply) {
    TLOG_WARN(kResolveLogTarget, "pii residue call failed", {"error", reply.error().display()});
    return result;
  }
  // The reply names people: only its size goes to the log.
  TLOG_DEBUG(kResolveLogTarget, "pii residue reply", {"reply_bytes", reply->size()});
  auto decisions = read_residue_reply(*reply);
  if (!decisions) {
    TLOG_WARN(kResolveLogTarget, "pii residue reply unusable", {"reason", loggable_reason(decisions.error())});
    return result;
  }

  std::set<std::string> ambiguous_norms;
  for (const auto& m : input.ambiguous) ambiguous_norms.insert(normalize_surface(m.surface));

  for (const auto& d : *decisions) {
    const std::string s = normalize_surface(d.surface);
    // A row about a name that was not asked for is ignored, so the model cannot bring in new
    // surfaces.
    const auto item = std::find_if(input.items.begin(), input.items.end(),
                                   [&](const ResidueItem& i) { return normalize_surface(i.surface) == s; });
    if (item == input.items.end()) continue;
    // The category comes from the item, not from the model's letter, so both lookups stay within
    // the category that was asked about.
    const reg::PiiCategory c = item->category;
    const bool is_ambiguous = ambiguous_norms.contains(s);

    // A public person is excluded under this policy only, and the `continue` drops any merge
    // target in the same row. An ambiguous surface counts as settled even when no entity carries
    // it yet.
    if (d.is_public && input.profile.policy == settings::PiiPolicy::natural_persons) {
      if (reg::PiiEntity* e = entity_with_form(registry, c, s, false)) e->status = reg::EntityStatus::excluded;
      if (is_ambiguous) result.settled_surfaces.insert(s);
      continue;
    }
    if (!d.merge_into) continue;
    const std::string t = normalize_surface(*d.merge_into);
    // An ambiguous mention becomes a variant of its target. If the target is not in the registry,
    // the surface stays unsettled.
    if (is_ambiguous) {
      if (reg::PiiEntity* target = entity_with_form(registry, c, t, true)) {
        const std::string id = target->id;
        reg::add_variant_to_entity(registry.entities, id, d.surface, reg::EntitySource::llm);
        ++result.merged;
        result.settled_surfaces.insert(s);
      }
      continue;
    }
    // A settled name has an entity of its own, so two entities are merged. Both must exist and
    // differ; a row that names the item itself as target changes nothing.
    reg::PiiEntity* a = entity_with_form(registry, c, s, false);
    reg::PiiEntity* b = entity_with_form(registry, c, t, true);
    if (a && b && a->id != b->id) {
      // The ids are copied because the merge alters the list that `a` and `b` point into.
      const std::string from = a->id;
      const std::string into = b->id;
      if (reg::merge_entities_in_registry(registry.entities, from, into)) ++result.merged;
    }
  }
  return result;
}

}  // namespace talvora_offline_lib::pii_detect
