/*
 * Gathers a job's personal-data state from the database and turns it into JSON, and tracks the
 * progress of running tasks. build_pii_state opens the registry first, since without one there is
 * nothing else to load; it then reads the decisions, sweeps the segments and finally moves the
 * registry's fields into the result. Occurrences are computed afresh on each call, so they follow
 * the current entities and decisions. The PiiRuns map stands apart from this, and its percent
 * reaches the state only as an argument.
 */
#include "pii/state.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "jobs/listing.hpp"
#include "pii/sweep.hpp"

namespace talvora_offline_lib::pii {
namespace {

using Json = nlohmann::ordered_json;

// Writes null for an absent value, so a reader can tell it from a real 0.
Json optional_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<PiiState> build_pii_state(db::Conn& conn, std::string_view job_id, const settings::Profile& settings_profile,
                                 std::optional<double> running_percent) {
  PiiState state;
  state.running_percent = running_percent;
  auto registry = TRY(import_legacy_redactions(conn, job_id, settings_profile));
  // Loading succeeded but the job has no registry: the answer carries the normalized settings
  // profile and the running percent, and the rest keeps its defaults.
  if (!registry) {
    state.profile = settings::normalize_pii_profile(settings_profile);
    return state;
  }
  state.has_registry = true;
  state.control = TRY(load_pii_control(conn, job_id));
  state.overrides = TRY(load_pii_overrides(conn, job_id));
  // Built before the entities are moved and sorted for display, so the index follows their stored
  // order, which settles ties between equal matches.
  const SweepIndex index = build_sweep_index(registry->entities);
  // Without a usable form no occurrence is possible, so the segments are not even read.
  if (!index.entries.empty()) {
    std::unordered_map<std::int64_t, std::vector<OccurrenceOverride>> by_segment;
    // sweep_segment does not look at segment ids, so it must be given only the decisions of its
    // own segment; otherwise a decision would also hit the same form and ordinal elsewhere. The
    // copies leave state.overrides complete for the output.
    for (const auto& o : state.overrides) by_segment[o.segment_id].push_back(o);
    for (const auto& segment : TRY(jobs::list_segments(conn, job_id))) {
      const auto found = by_segment.find(segment.id);
      // The span views the vector inside by_segment, which does not change during the loop.
      const std::span<const OccurrenceOverride> overrides =
          found == by_segment.end() ? std::span<const OccurrenceOverride>{} : found->second;
      auto spans = sweep_segment(index, segment.text, overrides);
      // Segments without occurrences are left out, so the list can be shorter than the job's list
      // of segments.
      if (!spans.empty()) state.occurrences.push_back({segment.id, std::move(spans)});
    }
  }
  state.profile = std::move(registry->profile);
  state.counters = std::move(registry->counters);
  state.entities = std::move(registry->entities);
  // The sort has to follow the move, as it works on the state's own vector.
  sort_entities_for_display(state.entities);
  state.last_run_at = registry->last_run_at;
  state.run_json = std::move(registry->run_json);
  state.rev = registry->rev;
  return state;
}

Json entity_to_json(const PiiEntity& e) {
  // Starting from an explicit array makes an entity without forms give [] instead of null.
  Json variants = Json::array();
  for (const Variant& v : e.variants) {
    variants.push_back(
        Json{{"text", v.text}, {"norm", v.norm}, {"sweep_safe", v.sweep_safe}, {"source", source_name(v.source)}});
  }
  return Json{{"id", e.id},
              {"code", e.code},
              {"label", e.label ? Json(*e.label) : Json(nullptr)},
              {"category", category_name(e.category)},
              {"canonical", e.canonical},
              {"variants", std::move(variants)},
              {"status", status_name(e.status)},
              {"is_participant", e.is_participant},
              {"source", source_name(e.source)},
              {"created_at", e.created_at},
              {"first_position", optional_int(e.first_position)}};
}

// The ordered JSON type writes keys in the order they are inserted, so the order of the
// assignments below is the order of the output.
Json to_ordered_json(const PiiState& state) {
  Json counters = Json::object();
  for (const auto& [key, n] : state.counters) counters[key] = n;
  Json entities = Json::array();
  for (const auto& e : state.entities) entities.push_back(entity_to_json(e));
  Json overrides = Json::array();
  for (const auto& o : state.overrides) {
    overrides.push_back(Json{{"segment_id", o.segment_id},
                             {"entity_id", o.entity_id},
                             {"surface_norm", o.surface_norm},
                             {"ordinal", o.ordinal},
                             {"decision", o.decision == OverrideDecision::include ? "include" : "exclude"}});
  }
  Json occurrences = Json::array();
  for (const auto& seg : state.occurrences) {
    Json spans = Json::array();
    for (const auto& o : seg.spans) {
      // The start and end count UTF-16 units of the segment text, not bytes or code points, as
      // sweep_segment produces them.
      spans.push_back(Json{{"entity_id", o.entity_id},
                           {"char_start", o.start},
                           {"char_end", o.end},
                           {"surface", o.surface},
                           {"surface_norm", o.surface_norm},
                           {"ordinal", o.ordinal},
                           {"confidence", confidence_name(o.confidence)},
                           {"accepted", o.accepted}});
    }
    occurrences.push_back(Json{{"segment_id", seg.segment_id}, {"spans", std::move(spans)}});
  }
  Json run = nullptr;
  if (state.run_json) {
    // A stored report that does not parse leaves the value null, so a damaged one does not stop
    // the whole answer.
    if (auto parsed = json::parse(*state.run_json)) run = parsed->to_json();
  }
  Json control = nullptr;
  // Goes through the text form so that control_to_json alone decides the layout. This parse throws
  // on malformed text, so that function must give valid JSON.
  if (state.control) control = Json::parse(control_to_json(*state.control));
  Json out = Json::object();
  out["has_registry"] = state.has_registry;
  out["profile"] = settings::to_ordered_json(state.profile);
  out["counters"] = std::move(counters);
  out["entities"] = std::move(entities);
  out["overrides"] = std::move(overrides);
  out["occurrences"] = std::move(occurrences);
  out["last_run_at"] = optional_int(state.last_run_at);
  out["run"] = std::move(run);
  out["rev"] = state.rev;
  out["control"] = std::move(control);
  out["running_percent"] = state.running_percent ? Json(*state.running_percent) : Json(nullptr);
  return out;
}

// Adds the job or overwrites its last percent. The lock is held in all three methods, so they can
// be called from different threads.
void PiiRuns::set(const std::string& job_id, double percent) {
  std::lock_guard lock(mutex_);
  runs_[job_id] = percent;
}

void PiiRuns::erase(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(job_id);
}

std::optional<double> PiiRuns::get(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison allows the lookup by string_view without building a string.
  const auto it = runs_.find(job_id);
  if (it == runs_.end()) return std::nullopt;
  // Returned by value, so the result stays valid after the lock is released and the entry is
  // erased.
  return it->second;
}

}  // namespace talvora_offline_lib::pii
