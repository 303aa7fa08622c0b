#pragma once
// The records of a job's personal-data registry that the transcript exports and the occurrence
// sweep read: entities with their codes and written forms, the user's per-occurrence decisions,
// and the occurrences a sweep finds. Offsets are UTF-16 code units of a segment text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::pii {

enum class PiiCategory : std::uint8_t { person, org, location, email, phone, id, account, date, role, age, other };
// "PERSON", "ORG", ... as stored.
std::string_view category_name(PiiCategory category);
// "person", "org", ... as the code table prints it.
std::string_view category_lower_name(PiiCategory category);

enum class EntityStatus : std::uint8_t { suggested, coded, excluded };
// "suggested", "coded", "excluded".
std::string_view status_name(EntityStatus status);

// What created an entity or one of its forms. `ner` is readable but never written: entities built
// from the NER model's mentions are recorded as `llm`.
enum class EntitySource : std::uint8_t { seed, ner, llm, pattern, manual, legacy };
// "seed", "ner", "llm", "pattern", "manual", "legacy".
std::string_view source_name(EntitySource source);

// One written form of an entity.
struct Variant {
  std::string text;         // as written
  std::string norm;         // recompose_unicode_string(text)
  bool sweep_safe = false;  // the sweep may match it with full confidence
  EntitySource source = EntitySource::manual;
  bool operator==(const Variant&) const = default;
};

// One identity in a job's registry.
struct PiiEntity {
  std::string id;  // unique in the job
  std::string code;  // "P1", "ORG2" ...
  std::optional<std::string> label;
  PiiCategory category = PiiCategory::other;
  std::string canonical;
  std::vector<Variant> variants;
  EntityStatus status = EntityStatus::suggested;
  std::optional<std::int64_t> first_position;
  std::int64_t created_at = 0;
  bool is_participant = false;
  EntitySource source = EntitySource::manual;
  bool operator==(const PiiEntity&) const = default;
};

enum class OverrideDecision : std::uint8_t { include, exclude };

// A user's decision on one occurrence: the `ordinal`-th occurrence (from 0) of the entity with
// that normalised surface in the segment.
struct OccurrenceOverride {
  std::int64_t segment_id = 0;
  std::string entity_id;
  std::string surface_norm;
  std::int64_t ordinal = 0;
  OverrideDecision decision = OverrideDecision::include;
  bool operator==(const OccurrenceOverride&) const = default;
};

enum class OccurrenceConfidence : std::uint8_t { exact, suffix, lowercased, unsafe_form };
// "exact", "suffix", "lowercased", "unsafe_form".
std::string_view confidence_name(OccurrenceConfidence confidence);

// One mention the sweep found in a segment text.
struct PiiOccurrence {
  std::string entity_id;
  std::int64_t start = 0;  // UTF-16 code units, end exclusive
  std::int64_t end = 0;
  std::string surface;
  std::string surface_norm;
  std::int64_t ordinal = 0;
  OccurrenceConfidence confidence = OccurrenceConfidence::exact;
  bool accepted = false;
  bool operator==(const PiiOccurrence&) const = default;
};

}  // namespace talvora_offline_lib::pii
