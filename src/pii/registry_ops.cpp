/*
 * Edits the entities of a registry, each with a list of written forms, and hands out their codes.
 * Free text enters through make_variant, which derives a norm, and two forms count as the same
 * when their norms are equal. The upsert looks for an owner of one of the norms first, and takes a
 * number from the category's counter only when there is none. Splitting combines a removal with a
 * new code, and merge_run_into sends a run's new entities through the upsert. The vectors change
 * in place, so a pointer to an entity holds only until the next insertion or erasure.
 */
#include "pii/registry_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pii/normalize.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii {
namespace {

// Gives a pointer into the vector itself, or null for an unknown id. Look the entity up again
// after anything is added to or erased from the vector, as merge_entities_in_registry does.
PiiEntity* find_entity(std::vector<PiiEntity>& entities, std::string_view id) {
  const auto it = std::find_if(entities.begin(), entities.end(), [&](const PiiEntity& e) { return e.id == id; });
  return it == entities.end() ? nullptr : &*it;
}

// Compares the strings as they are, so the caller must pass text that has already been through
// normalize_surface.
bool holds_norm(const PiiEntity& e, std::string_view norm) {
  return std::any_of(e.variants.begin(), e.variants.end(), [&](const Variant& v) { return v.norm == norm; });
}

}  // namespace

std::optional<Variant> make_variant(std::string_view text, EntitySource source) {
  const std::string_view trimmed = util::text::trim(text);
  if (trimmed.empty() || char_count(trimmed) > kMaxVariantChars) return std::nullopt;
  std::string norm = normalize_surface(trimmed);
  if (norm.empty()) return std::nullopt;
  std::size_t words = 0;
  // Counts the stretches between spaces; a missing space is clamped to the end of the norm, so the
  // last word counts too. For "anna smith" the space is at 4 (one word), the next search starts at
  // 5 and stops at 10 (two words), and 11 ends the loop. Adjacent spaces give an empty stretch,
  // which is not counted.
  for (std::size_t at = 0; at <= norm.size();) {
    const std::size_t space = std::min(norm.find(' ', at), norm.size());
    if (space > at) ++words;
    at = space + 1;
  }
  // One word of three characters, such as "ann", is not sweep-safe, while "li wu" is, by its two
  // words. sweep_segment gives matches of the former the confidence unsafe_form.
  const bool sweep_safe = words >= 2 || char_count(norm) > 3;
  return Variant{std::string(trimmed), std::move(norm), sweep_safe, source};
}

settings::CategoryConfig category_config_or_default(std::span<const settings::CategoryConfig> categories,
                                                    PiiCategory category) {
  const settings::Category c = to_settings_category(category);
  for (const auto& entry : categories)
    if (entry.category == c) return entry;
  // The comparison with 7 relies on the order of the settings::Category enumerators, so inserting
  // or moving one changes which categories are enabled by default.
  return settings::CategoryConfig{c, static_cast<int>(c) < 7, std::string(settings::default_category_prefix(c))};
}

Result<EntityCode> next_entity_code(Counters& counters, PiiCategory category,
                                    std::span<const settings::CategoryConfig> categories) {
  const std::string key(category_name(category));
  const auto found = counters.find(key);
  // A category without a counter starts from 0, so its first number is 1.
  const std::uint32_t last = found == counters.end() ? 0 : found->second;
  if (last == std::numeric_limits<std::uint32_t>::max()) {
    return err(fmt::format("No more codes can be given in category {}: its numbers are used up.", key));
  }
  const std::uint32_t n = last + 1;
  counters[key] = n;
  const std::string prefix = category_config_or_default(categories, category).prefix;
  // The id comes from the category name and not from the prefix, so a changed prefix affects new
  // codes but not the form of ids. With the counter at 4 and the prefix P, the category person
  // gives P5 and person-5.
  return EntityCode{fmt::format("{}{}", prefix, n), fmt::format("{}-{}", category_lower_name(category), n)};
}

std::pair<std::string, UpsertOutcome> upsert_pii_entity(PiiRegistry& registry, const UpsertInput& input,
                                                        std::span<const settings::CategoryConfig> categories) {
  std::vector<Variant> candidates;
  const auto consider = [&](std::string_view text) {
    auto v = make_variant(text, input.source);
    if (!v) return;
    // Drops a repeated norm within the input. The surface is considered first, so its spelling is
    // the one kept when a further form has the same norm.
    const bool seen =
        std::any_of(candidates.begin(), candidates.end(), [&](const Variant& c) { return c.norm == v->norm; });
    if (!seen) candidates.push_back(std::move(*v));
  };
  consider(input.surface);
  for (const auto& s : input.further) consider(s);
  if (candidates.empty()) return {std::string{}, UpsertOutcome::none};

  PiiEntity* owner = nullptr;
  // The candidates form the outer loop, so an entity that holds the surface wins over an earlier
  // entity that holds only one of the further forms.
  for (const Variant& c : candidates) {
    for (PiiEntity& e : registry.entities) {
      if (e.category == input.category && holds_norm(e, c.norm)) {
        owner = &e;
        break;
      }
    }
    if (owner) break;
  }
  // An existing owner keeps its code, canonical form, status and source; it gains only the missing
  // forms, the participant flag, which is never cleared here, and a first position if it had none.
  if (owner) {
    for (Variant& c : candidates) {
      if (owner->variants.size() >= kMaxVariants) break;
      if (holds_norm(*owner, c.norm)) continue;
      owner->variants.push_back(std::move(c));
    }
    if (input.is_participant) owner->is_participant = true;
    if (!owner->first_position) owner->first_position = input.first_position;
    return {owner->id, UpsertOutcome::merged};
  }

  // Checked before a code is requested, so a full registry does not use up a number.
  if (registry.entities.size() >= kMaxEntities) return {std::string{}, UpsertOutcome::none};
  auto code = next_entity_code(registry.counters, input.category, categories);
  if (!code) return {std::string{}, UpsertOutcome::none};
  PiiEntity e;
  e.id = code->id;
  e.code = code->code;
  e.category = input.category;
  e.canonical = std::string(util::text::trim(input.surface));
  e.variants = std::move(candidates);
  e.status = input.status;
  e.is_participant = input.is_participant;
  e.source = input.source;
  e.created_at = input.created_at;
  e.first_position = input.first_position;
  registry.entities.push_back(std::move(e));
  // The id is read from the stored element because e has been moved from.
  return {registry.entities.back().id, UpsertOutcome::created};
}

void add_variant_to_entity(std::vector<PiiEntity>& entities, std::string_view entity_id, std::string_view text,
                           EntitySource source) {
  PiiEntity* e = find_entity(entities, entity_id);
  if (!e || e->variants.size() >= kMaxVariants) return;
  auto v = make_variant(text, source);
  if (!v || holds_norm(*e, v->norm)) return;
  e->variants.push_back(std::move(*v));
}

void remove_variant_from_entity(std::vector<PiiEntity>& entities, std::string_view entity_id, std::string_view text) {
  const std::string key = normalize_surface(text);
  PiiEntity* e = find_entity(entities, entity_id);
  if (!e) return;
  if (!e->variants.empty()) {
    // An unknown norm leaves the entity as it is. An entity that already had no forms skips this
    // test and goes straight to the refill below.
    if (!holds_norm(*e, key)) return;
    std::erase_if(e->variants, [&](const Variant& v) { return v.norm == key; });
    if (!e->variants.empty()) return;
  }
  // Removing the only form when it is the canonical one therefore brings it back. If the canonical
  // text makes no form, the list stays empty.
  if (auto v = make_variant(e->canonical, EntitySource::manual)) e->variants.push_back(std::move(*v));
}

bool merge_entities_in_registry(std::vector<PiiEntity>& entities, std::string_view from_id, std::string_view into_id) {
  if (from_id == into_id) return false;
  const auto from_it =
      std::find_if(entities.begin(), entities.end(), [&](const PiiEntity& e) { return e.id == from_id; });
  // Both ids are checked before the erasure, which is what leaves the vector untouched when the
  // answer is false.
  if (from_it == entities.end() || !find_entity(entities, into_id)) return false;
  PiiEntity from = std::move(*from_it);
  entities.erase(from_it);
  // Erasing shifts the later elements down, so the target has to be looked up after it. It keeps
  // its own id, code, canonical form and status.
  PiiEntity& into = *find_entity(entities, into_id);
  for (Variant& v : from.variants) {
    if (into.variants.size() >= kMaxVariants) break;
    if (holds_norm(into, v.norm)) continue;
    into.variants.push_back(std::move(v));
  }
  into.is_participant = into.is_participant || from.is_participant;
  if (!into.first_position) {
    into.first_position = from.first_position;
  } else if (from.first_position) {
    // With positions 120 and 40 the merged entity gets 40.
    into.first_position = std::min(*into.first_position, *from.first_position);
  }
  return true;
}

Status split_variant(PiiRegistry& registry, std::string_view entity_id, std::string_view text, std::int64_t now) {
  const std::string key = normalize_surface(text);
  PiiEntity* e = find_entity(registry.entities, entity_id);
  if (!e) return err(std::string(kSplitRefused));
  const auto form = std::find_if(e->variants.begin(), e->variants.end(), [&](const Variant& v) { return v.norm == key; });
  // With a single form the removal would only refill the entity from its canonical text, so there
  // would be nothing to split.
  if (form == e->variants.end() || e->variants.size() < 2) return err(std::string(kSplitRefused));
  // The form, category and status are copied now because the removal erases the element `form`
  // points to.
  const Variant moved = *form;
  const PiiCategory category = e->category;
  const EntityStatus status = e->status;
  remove_variant_from_entity(registry.entities, entity_id, text);
  if (registry.entities.size() >= kMaxEntities) return err(std::string(kSplitRefused));
  const EntityCode code = TRY(next_entity_code(registry.counters, category, registry.profile.categories));
  PiiEntity fresh;
  fresh.id = code.id;
  fresh.code = code.code;
  fresh.category = category;
  fresh.status = status;
  fresh.canonical = moved.text;
  fresh.variants.push_back(Variant{moved.text, moved.norm, moved.sweep_safe, EntitySource::manual});
  fresh.is_participant = false;
  fresh.source = EntitySource::manual;
  fresh.created_at = now;
  registry.entities.push_back(std::move(fresh));
  return {};
}

void merge_run_into(PiiRegistry& current, const PiiRegistry& base, const PiiRegistry& run) {
  const auto find_in = [](const std::vector<PiiEntity>& list, std::string_view id) -> const PiiEntity* {
    for (const auto& e : list)
      if (e.id == id) return &e;
    return nullptr;
  };
  for (const PiiEntity& found : run.entities) {
    // The base tells who made a change: what differs between base and run comes from the run, and
    // what differs between base and current happened meanwhile.
    const PiiEntity* before = find_in(base.entities, found.id);
    if (!before) {
      // Created by the run: it may meanwhile exist under another code (the user added the name).
      std::vector<std::string> further;
      // `in.further` is only a view of this vector, so it must live until the upsert returns.
      for (const auto& v : found.variants) further.push_back(v.text);
      UpsertInput in;
      in.category = found.category;
      in.surface = found.canonical;
      in.further = further;
      in.source = found.source;
      in.status = found.status;
      in.is_participant = found.is_participant;
      in.first_position = found.first_position;
      in.created_at = found.created_at;
      upsert_pii_entity(current, in, current.profile.categories);
      continue;
    }
    // Looked up anew for each entity, since an upsert in an earlier round may have reallocated the
    // vector.
    PiiEntity* now = find_entity(current.entities, found.id);
    if (!now || now->category != found.category) continue;  // removed, recoded or moved meanwhile
    for (const auto& v : found.variants) {
      // A form that the base already had but the current entity lacks was removed meanwhile, and
      // the first test keeps it from coming back.
      if (holds_norm(*before, v.norm) || holds_norm(*now, v.norm) || now->variants.size() >= kMaxVariants) continue;
      now->variants.push_back(v);
    }
    // Taken only if the run changed the status and the current one still equals the base; if both
    // changed, the current value stays. The flag and the position below follow the same pattern.
    if (found.status != before->status && now->status == before->status) now->status = found.status;
    if (found.is_participant != before->is_participant && now->is_participant == before->is_participant) {
      now->is_participant = found.is_participant;
    }
    if (found.first_position != before->first_position && now->first_position == before->first_position) {
      now->first_position = found.first_position;
    }
  }
  // Folded away by the run (its forms went to another entity above).
  std::erase_if(current.entities, [&](const PiiEntity& e) {
    const PiiEntity* before = find_in(base.entities, e.id);
    return before && !find_in(run.entities, e.id) && *before == e;
  });
}

}  // namespace talvora_offline_lib::pii
