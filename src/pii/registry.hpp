#pragma once
// A job's personal-data registry in the library database: the registry row (profile, code
// counters, last run report, revision), one row per entity, and the reviewer's occurrence
// decisions. Spans are never stored; the sweep recomputes them. Every operation takes the
// connection already locked by its caller.
//
// Lost updates: a save states the revision its registry was loaded at (PiiRegistry::rev, 0 for a
// registry that did not exist) and fails with a revision conflict when the stored one has moved
// on, so a writer that loaded and saves under separate holds of the lock can never overwrite a
// change made in between; it reloads and applies its change again.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "pii/types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii {

// Category name ("PERSON") -> last number handed out; keys in byte order.
using Counters = std::map<std::string, std::uint32_t>;

// Stored text that could not be read and fell back to a default. The next save keeps it aside
// (a file beside the library) before overwriting it.
struct UnreadableText {
  std::string what;  // "profile_json", "counters_json", "variants_json of person-3"
  std::string text;
};

struct PiiRegistry {
  settings::Profile profile;
  Counters counters;
  std::vector<PiiEntity> entities;  // load order (created_at, id), then created since
  std::optional<std::string> run_json;
  std::optional<std::int64_t> last_run_at;
  std::int64_t rev = 0;  // as loaded; 0 for a registry not yet stored
  std::vector<UnreadableText> unreadable;
};

settings::Category to_settings_category(PiiCategory c);
PiiCategory to_pii_category(settings::Category c);

// None when the job has no registry row. Unreadable profile, counters or forms fall back to the
// default profile, empty counters (then raised to the numbers the entity ids already use, so a new
// entity never takes a used id) or no forms. Errors: "load pii_registry: ", "prepare pii_entities: ",
// "query pii_entities: ", "decode pii_entity: " and the cause.
Result<std::optional<PiiRegistry>> load_pii_registry(db::Conn& conn, std::string_view job_id);

// Ordered by segment id, entity id, surface, ordinal. Errors: "prepare pii overrides: ",
// "query pii overrides: ", "decode pii override: ".
Result<std::vector<OccurrenceOverride>> load_pii_overrides(db::Conn& conn, std::string_view job_id);

// Text of a revision conflict, after "upsert pii_registry: ".
inline constexpr std::string_view kRevisionConflict = "the registry was changed since it was loaded";
bool is_revision_conflict(std::string_view error);

// Writes profile, counters and entities of `registry` in one transaction (rev + 1), keeps the
// stored run report and time unless given, prunes overrides of vanished entities, and gives the
// new revision. Fails without change when the stored revision is not registry.rev
// ("upsert pii_registry: the registry was changed since it was loaded (stored revision 4,
// loaded at 3)"). Other errors: "begin save pii: ", "profile json: ", "counters json: ",
// "clear pii_entities: ", "prepare insert pii_entity: ", "variants json: ", "insert pii_entity: ",
// "prune pii overrides: ", "read pii rev: ", "commit save pii: ", "keep unreadable pii data: ".
Result<std::int64_t> save_pii_registry(db::Conn& conn, std::string_view job_id, const PiiRegistry& registry,
                                       const std::optional<std::string>& run_json = std::nullopt,
                                       std::optional<std::int64_t> run_at = std::nullopt);

// Opens a job's registry: the stored one, else one imported from the job's legacy redactions and
// saved at once (none when there is nothing to import). Errors: the loader's and the save's,
// "prepare legacy redactions: ", "query legacy redactions: ", "decode legacy redaction: ".
Result<std::optional<PiiRegistry>> import_legacy_redactions(db::Conn& conn, std::string_view job_id,
                                                            const settings::Profile& profile);

// Stable: coded, suggested, excluded; then first_position (absent last); then created_at.
void sort_entities_for_display(std::vector<PiiEntity>& entities);

// Compact JSON forms as stored and as the state shows them.
std::string variants_to_json(std::span<const Variant> variants);
std::optional<std::vector<Variant>> variants_from_json(std::string_view text);
std::string counters_to_json(const Counters& counters);

}  // namespace talvora_offline_lib::pii
