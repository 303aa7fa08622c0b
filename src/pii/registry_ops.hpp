#pragma once
// The in-memory rules of a registry: forms (variants), the upsert of found surfaces, code numbers,
// and the add, remove and merge operations the review commands are built from. None of them
// touches the database; callers save the registry afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pii/registry.hpp"
#include "pii/types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii {

inline constexpr std::size_t kMaxEntities = 2000;
inline constexpr std::size_t kMaxVariants = 64;
inline constexpr std::size_t kMaxVariantChars = 200;

// The trimmed text as a form, or none when it is blank, longer than 200 characters or has an
// empty norm. Sweep-safe: two or more words, or more than three characters.
std::optional<Variant> make_variant(std::string_view text, EntitySource source);

// The first entry for the category, else its default prefix, enabled for the first seven.
settings::CategoryConfig category_config_or_default(std::span<const settings::CategoryConfig> categories,
                                                    PiiCategory category);

struct EntityCode {
  std::string code;  // prefix + number: P3
  std::string id;    // lower-case name + "-" + number: person-3
};

// Advances the category's counter and gives the new code and id. A counter already at the
// largest number refuses, leaving the counters unchanged:
// "No more codes can be given in category PERSON: its numbers are used up."
Result<EntityCode> next_entity_code(Counters& counters, PiiCategory category,
                                    std::span<const settings::CategoryConfig> categories);

enum class [[nodiscard]] UpsertOutcome { created, merged, none };

struct UpsertInput {
  PiiCategory category = PiiCategory::other;
  std::string_view surface;
  std::span<const std::string> further;
  EntitySource source = EntitySource::manual;
  EntityStatus status = EntityStatus::suggested;
  bool is_participant = false;
  std::optional<std::int64_t> first_position;
  std::int64_t created_at = 0;
};

// Adds the forms to the first entity of the category that already holds one of them (up to 64
// forms), or creates a new entity while the registry holds fewer than 2000. Gives the entity id
// ("" with none). Never fails: an exhausted counter gives none too.
std::pair<std::string, UpsertOutcome> upsert_pii_entity(PiiRegistry& registry, const UpsertInput& input,
                                                        std::span<const settings::CategoryConfig> categories);

// Appends a form unless the entity is missing, full, already holds the norm, or the text makes none.
void add_variant_to_entity(std::vector<PiiEntity>& entities, std::string_view entity_id, std::string_view text,
                           EntitySource source);
// Removes every form with the text's norm (untrimmed); an entity left without forms gets one made
// from its canonical form.
void remove_variant_from_entity(std::vector<PiiEntity>& entities, std::string_view entity_id, std::string_view text);
// Folds `from` into `into` (forms up to 64, participant flag, smaller first position). False, with
// nothing changed, when the ids are equal or either entity is missing.
bool merge_entities_in_registry(std::vector<PiiEntity>& entities, std::string_view from_id, std::string_view into_id);

inline constexpr std::string_view kSplitRefused = "cannot split: form not found or it is the only one";
// Moves the form with the text's norm out of the entity into a new manual entity with the next code
// of its category. Errors: kSplitRefused, or the exhausted counter's sentence.
Status split_variant(PiiRegistry& registry, std::string_view entity_id, std::string_view text, std::int64_t now);

// What a detection run changed, laid onto the registry as it stands now. `base` is the registry the
// run loaded, `run` what it made of it, `current` the stored one with the changes made meanwhile
// (the user's decisions). Entities the run created are upserted (they take the next free codes);
// forms the run added to an entity still there are added; a status, participant flag or first
// position the run changed is taken where the user left it as it was; an entity the run folded
// away goes only when nobody touched it since. The user's changes win every conflict.
void merge_run_into(PiiRegistry& current, const PiiRegistry& base, const PiiRegistry& run);

}  // namespace talvora_offline_lib::pii
