/*
 * Finds personal names by plain byte search, for tests that need a predictable sweep. The sweep
 * gathers the hits of all entities that are not excluded, sorts them by place, drops overlaps,
 * numbers what is left and then applies the overrides. The builders below make the entities and
 * bundle them with such a sweep.
 */
#include "export/pii_fake.hpp"

#include <algorithm>
#include <map>

#include "pii/recompose.hpp"
#include "util/unicode.hpp"

namespace export_test {

std::vector<pii::PiiOccurrence> LiteralSweep::sweep_segment(std::string_view text,
                                                           std::span<const pii::OccurrenceOverride> overrides) const {
  struct Hit {
    std::size_t byte;
    std::size_t len;
    const pii::PiiEntity* entity;
    const pii::Variant* variant;
  };
  std::vector<Hit> hits;
  for (const auto& e : entities_) {
    if (e.status == pii::EntityStatus::excluded) continue;
    for (const auto& v : e.variants) {
      // An empty variant would match at every place, so it is skipped. The search goes on one byte
      // after each hit, which also finds overlapping ones.
      for (auto at = text.find(v.text); !v.text.empty() && at != std::string_view::npos;
           at = text.find(v.text, at + 1)) {
        hits.push_back({at, v.text.size(), &e, &v});
      }
    }
  }
  // Hits at the same place keep entity and variant order, and the first one wins: with "Anna"
  // listed before "Anna Berg", the longer hit at byte 0 is dropped because 0 < 4.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.byte < b.byte; });
  std::vector<pii::PiiOccurrence> out;
  std::map<std::pair<std::string, std::string>, std::int64_t> ordinals;
  std::size_t covered = 0;
  for (const Hit& h : hits) {
    if (h.byte < covered) continue;
    covered = h.byte + h.len;
    pii::PiiOccurrence occ;
    occ.entity_id = h.entity->id;
    // Positions are UTF-16 units, not bytes.
    occ.start = talvora_offline_lib::util::utf16_length(text.substr(0, h.byte));
    occ.end = occ.start + talvora_offline_lib::util::utf16_length(text.substr(h.byte, h.len));
    occ.surface = std::string(text.substr(h.byte, h.len));
    occ.surface_norm = pii::recompose_unicode_string(occ.surface);
    // Counted before the overrides apply, so an excluded mention still uses up its number.
    occ.ordinal = ordinals[{occ.entity_id, occ.surface_norm}]++;
    occ.confidence = h.variant->sweep_safe ? pii::OccurrenceConfidence::exact : pii::OccurrenceConfidence::unsafe_form;
    bool excluded = false;
    for (const auto& o : overrides) {
      if (o.entity_id != occ.entity_id || o.surface_norm != occ.surface_norm || o.ordinal != occ.ordinal) continue;
      if (o.decision == pii::OverrideDecision::exclude) excluded = true;
      if (o.decision == pii::OverrideDecision::include) occ.confidence = pii::OccurrenceConfidence::exact;
    }
    if (!excluded) out.push_back(std::move(occ));
  }
  return out;
}

pii::PiiEntity person(std::string id, std::string code, std::vector<std::string> variants, pii::EntityStatus status) {
  pii::PiiEntity e;
  e.id = std::move(id);
  e.code = std::move(code);
  e.category = pii::PiiCategory::person;
  e.status = status;
  e.canonical = variants.empty() ? std::string{} : variants.front();
  for (auto& v : variants) {
    const std::string norm = pii::recompose_unicode_string(v);
    e.variants.push_back({std::move(v), norm, true});
  }
  return e;
}

ex::ExportPii registry(std::vector<pii::PiiEntity> entities, std::vector<pii::OccurrenceOverride> overrides) {
  ex::ExportPii data;
  // The sweep copies the entities, so it must be built before they are moved.
  data.sweep = std::make_shared<LiteralSweep>(entities);
  data.entities = std::move(entities);
  data.overrides = std::move(overrides);
  return data;
}

}  // namespace export_test
