#pragma once
// The ambiguity resolution of a detection run: names that stay doubtful after grouping (bare first
// names that fit several full names, person names that look incomplete) are collected as items with
// a little context and, when the local model may read the transcript, the model decides for each
// whether it is a known identity, a public figure, or neither. Its decisions add forms to entities,
// merge entities or exclude public figures in the registry; the ambiguous surfaces it settled are
// handed back so the run does not turn them into suggested entities.
//
//   auto items = collect_residue_items(ambiguous, settled, known_person_norms, lines, profile.policy);
//   report.residue_items = items.size();
//   if (!items.empty() && provider_allowed)
//     auto res = resolve_residue({items, ambiguous, profile, provider}, registry);
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "pii/registry.hpp"
#include "pii_detect/detection_types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pii_detect {

inline constexpr std::string_view kResolveLogTarget = "talvora_offline_lib::pii_detect::resolve";
inline constexpr std::size_t kMaxResidueItems = 80;
inline constexpr std::uint64_t kResolveAnswerTokens = 1024;

// One doubtful name.
struct ResidueItem {
  std::string surface;  // as written
  std::string context;  // the line text around the name
  talvora_offline_lib::pii::PiiCategory category = talvora_offline_lib::pii::PiiCategory::other;
  bool operator==(const ResidueItem&) const = default;
};

// One identity the detection run settled from its mentions (a group after folding).
struct SettledIdentity {
  std::string canonical;              // as written
  std::vector<std::string> variants;  // surfaces, one per norm
  std::uint64_t first_line = 0;       // the smallest `line` of its mentions
  bool speaks = false;
  talvora_offline_lib::pii::PiiCategory category = talvora_offline_lib::pii::PiiCategory::other;
};

// Items from the ambiguous mentions (in order), then, unless the policy is participants, from the
// settled PERSON identities (in the run's order) whose canonical looks incomplete and is not one of
// `known_person_norms` (the norms of the registry's person forms before the run's upserts); one item
// per category and norm, at most 80.
std::vector<ResidueItem> collect_residue_items(std::span<const PiiMention> ambiguous,
                                               std::span<const SettledIdentity> settled,
                                               std::span<const std::string> known_person_norms,
                                               std::span<const DetectionLine> lines, settings::PiiPolicy policy);

struct ResolutionInput {
  std::span<const ResidueItem> items;
  std::span<const PiiMention> ambiguous;  // the run's ambiguous mentions
  settings::Profile profile;              // normalized
  llm::ProviderHandle provider;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

struct [[nodiscard]] ResolutionResult {
  std::set<std::string> settled_surfaces;  // norms of ambiguous surfaces the decisions settled
  std::uint64_t residue_ms = 0;            // duration of the call; 0 without one
  std::uint64_t merged = 0;
  bool called = false;
};

// One request for all items, its decisions applied to `registry` in reply order. Never fails: no
// items, a provider that may not read transcripts, a failed call or an unusable reply change
// nothing (the last two are logged).
ResolutionResult resolve_residue(const ResolutionInput& input, talvora_offline_lib::pii::PiiRegistry& registry);

// ---- the parts, for tests

// A norm with fewer than two real words (two letters or more, not a particle) or with an initial.
bool is_incomplete_name(std::string_view norm);
// The text from 60 characters before the first case-insensitive occurrence of the name to 60
// after it; the first 120 characters when the name does not occur.
std::string context_snippet(std::string_view text, std::string_view name);
std::string resolve_system_prompt(settings::PiiPolicy policy);
std::string resolve_user_text(std::span<const ResidueItem> items, const talvora_offline_lib::pii::PiiRegistry& registry);
std::string resolve_grammar();

struct ResidueDecision {
  std::string surface;
  std::optional<std::string> merge_into;
  bool is_public = false;
  talvora_offline_lib::pii::PiiCategory category = talvora_offline_lib::pii::PiiCategory::other;
};
// Errors as the vocabulary pass reads replies: "no JSON object in reply", "unterminated JSON
// object", "malformed JSON", "json: {}". Rows without a category or with an empty surface are left out.
Result<std::vector<ResidueDecision>> read_residue_reply(std::string_view reply);

}  // namespace talvora_offline_lib::pii_detect
