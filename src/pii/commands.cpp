/*
 * Decodes the JSON request of each personal-data command, carries out the change and answers JSON.
 * Apart from the two profile commands, which only touch the settings, each command passes a lambda
 * to in_frame, which runs it under the database lock with a copy of the settings profile. Edits of
 * entities and their forms load the registry, change it in memory and store it through
 * save_and_state, so an error returned before that call leaves the edit unsaved. Clearing,
 * occurrence decisions and findings write their rows directly. These commands all end in
 * build_pii_state, so the answer reflects what the database holds after the change.
 */
#include "pii/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii/state.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::pii {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNoScan = "No personal-data scan for this job yet";
// decode_status casts the position in this list straight to EntityStatus, so the order here must
// follow the values of that enumeration.
constexpr std::array<std::string_view, 3> kStatusNames = {"suggested", "coded", "excluded"};
// decode_override tests for position 0 by hand, so "exclude" has to stay first.
constexpr std::array<std::string_view, 2> kDecisionNames = {"exclude", "include"};

// ---- requests

struct JobIdRequest {
  std::string job_id;
};
// Both fields are required when decoding, so the default of llm_enabled does not survive a
// successful request.
struct ProfileSettings {
  settings::Profile profile;
  bool llm_enabled = true;
};
struct AddEntityRequest {
  std::string job_id;
  settings::Category category{};
  std::string text;
};
// An unset optional leaves that property of the entity alone. A label that is given but blank
// clears the stored label, whereas a blank canonical is ignored.
struct UpdateEntityRequest {
  std::string job_id;
  std::string entity_id;
  std::optional<EntityStatus> status;
  std::optional<std::string> label;
  std::optional<std::string> canonical;
  std::optional<settings::Category> category;
  std::optional<bool> is_participant;
};
// Shared by the commands that add, remove and split a form; text is the form as the caller sent
// it, not yet trimmed or normalized here.
struct VariantRequest {
  std::string job_id;
  std::string entity_id;
  std::string text;
};
struct MergeRequest {
  std::string job_id;
  std::string from_id;
  std::string into_id;
};
// The first five fields together are the key of one stored decision, and decision is the value
// kept under it.
struct OverrideRequest {
  std::string job_id;
  std::int64_t segment_id = 0;
  std::string entity_id;
  std::string surface_norm;
  std::uint64_t ordinal = 0;
  // None asks for the stored decision to be deleted.
  std::optional<OverrideDecision> decision;
};
struct DismissFindingRequest {
  std::string job_id;
  // Position in the stored list of findings. It is not Finding::index, which is the position of a
  // segment.
  std::uint64_t index = 0;
};

Result<EntityStatus> decode_status(const json::Value& v) {
  return static_cast<EntityStatus>(TRY(json::decode_enum_index(v, kStatusNames, "enum EntityStatus")));
}

// The pattern of the decoders below: the field names are given up front, each field is read, and
// finish comes last. An error from finish fails the request even when each field decoded.
Result<JobIdRequest> decode_job_id(const json::Value& v) {
  json::RecordReader r(v, "struct JobIdRequest", {"job_id"});
  JobIdRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.finish());
  return out;
}

Result<ProfileSettings> decode_profile_settings(const json::Value& v) {
  json::RecordReader r(v, "struct PiiProfileSettings", {"profile", "llm_enabled"});
  ProfileSettings out;
  TRY(r.required("profile", out.profile));
  TRY(r.required("llm_enabled", out.llm_enabled));
  TRY(r.finish());
  return out;
}

Result<AddEntityRequest> decode_add_entity(const json::Value& v) {
  json::RecordReader r(v, "struct AddEntityRequest", {"job_id", "category", "text"});
  AddEntityRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("category", out.category));
  TRY(r.required("text", out.text));
  TRY(r.finish());
  return out;
}

Result<UpdateEntityRequest> decode_update_entity(const json::Value& v) {
  json::RecordReader r(v, "struct UpdateEntityRequest",
                       {"job_id", "entity_id", "status", "label", "canonical", "category", "is_participant"});
  UpdateEntityRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("entity_id", out.entity_id));
  // A missing status and an explicit null both leave it unset. Any other value must decode or the
  // whole request fails; "coded", for example, stands at position 1 and becomes the EntityStatus
  // with value 1.
  if (const json::Value* s = TRY(r.raw("status")); s && !s->is_null()) out.status = TRY(decode_status(*s));
  TRY(r.optional("label", out.label));
  TRY(r.optional("canonical", out.canonical));
  TRY(r.optional("category", out.category));
  TRY(r.optional("is_participant", out.is_participant));
  TRY(r.finish());
  return out;
}

Result<VariantRequest> decode_variant_request(const json::Value& v) {
  json::RecordReader r(v, "struct VariantRequest", {"job_id", "entity_id", "text"});
  VariantRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("entity_id", out.entity_id));
  TRY(r.required("text", out.text));
  TRY(r.finish());
  return out;
}

Result<MergeRequest> decode_merge(const json::Value& v) {
  json::RecordReader r(v, "struct MergeRequest", {"job_id", "from_id", "into_id"});
  MergeRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("from_id", out.from_id));
  TRY(r.required("into_id", out.into_id));
  TRY(r.finish());
  return out;
}

Result<OverrideRequest> decode_override(const json::Value& v) {
  json::RecordReader r(v, "struct OverrideRequest",
                       {"job_id", "segment_id", "entity_id", "surface_norm", "ordinal", "decision"});
  OverrideRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("segment_id", out.segment_id));
  TRY(r.required("entity_id", out.entity_id));
  TRY(r.required("surface_norm", out.surface_norm));
  TRY(r.required("ordinal", out.ordinal));
  // Only a missing or null decision counts as none, which later deletes the row. Any other value
  // has to decode, so a request that fails here changes nothing.
  if (const json::Value* d = TRY(r.raw("decision")); d && !d->is_null()) {
    const std::size_t index = TRY(json::decode_enum_index(*d, kDecisionNames, "enum OverrideDecision"));
    out.decision = index == 0 ? OverrideDecision::exclude : OverrideDecision::include;
  }
  TRY(r.finish());
  return out;
}

Result<DismissFindingRequest> decode_dismiss(const json::Value& v) {
  json::RecordReader r(v, "struct DismissFindingRequest", {"job_id", "index"});
  DismissFindingRequest out;
  TRY(r.required("job_id", out.job_id));
  TRY(r.required("index", out.index));
  TRY(r.finish());
  return out;
}

// An error from fetching the argument is passed on as it is, while an error from the decoder is
// wrapped by invalid_args under the argument's name. The return type is the decoder's own Result,
// so TRY at the call site yields the request struct.
template <typename F>
auto decode_request(const CommandArgs& args, F decode) -> decltype(decode(std::declval<const json::Value&>())) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  auto decoded = decode(v);
  if (!decoded) return err(args.invalid_args("request", decoded.error()));
  return decoded;
}

// ---- the frame

// The settings profile is read before the blocking task; the task holds the database lock from
// opening the registry to building the state, so an edit is loaded, applied and saved as a whole.
template <typename Work>
Result<Json> in_frame(AppState& s, std::string_view command, Work work) {
  // Copied by value, so a settings change made while the task waits for the lock does not reach
  // this command.
  const settings::Profile profile = s.settings->read().pii;
  // The lambda captures by reference. That holds because its result is taken here, while profile
  // and work are still in scope.
  auto state = TRY(util::runtime::run_blocking(command, [&]() -> Result<PiiState> {
    // The guard lives until work has returned, so a command body must not take the database lock
    // again itself.
    auto guard = s.db->lock();
    if (!guard) return err("db mutex: " + guard.error());
    return work(guard->conn(), profile);
  }));
  // Converted after the task has ended and the guard is gone, so building the JSON does not hold
  // up other users of the database.
  return to_ordered_json(state);
}

// Opens the registry for an edit; a job without one is refused.
Result<PiiRegistry> open_for_edit(db::Conn& c, std::string_view job_id, const settings::Profile& profile) {
  // TRY passes on the error of a failed load; a load that succeeds but finds no registry is the
  // separate case answered with kNoScan.
  auto reg = TRY(import_legacy_redactions(c, job_id, profile));
  if (!reg) return err(std::string(kNoScan));
  return std::move(*reg);
}

// Saves the edited registry and answers the state.
Result<PiiState> save_and_state(db::Conn& c, std::string_view job_id, const PiiRegistry& reg,
                                const settings::Profile& profile) {
  // The save has to come first: build_pii_state gets the connection and not reg, so it can only
  // show what is already stored.
  TRY(save_pii_registry(c, job_id, reg));
  return build_pii_state(c, job_id, profile, std::nullopt);
}

// Compares ids exactly and gives null when none matches. The pointer leads into reg.entities, so
// do not keep it across a call that may add or remove entities.
PiiEntity* find_entity(PiiRegistry& reg, std::string_view id) {
  for (auto& e : reg.entities)
    if (e.id == id) return &e;
  return nullptr;
}

// ---- bodies

Result<Json> get_pii_profile(const CommandArgs&, AppState& s) {
  // One copy of the whole record, so the profile and the switch answered below belong to the same
  // moment.
  const settings::AppSettings current = s.settings->read();
  return Json{{"profile", settings::to_ordered_json(settings::normalize_pii_profile(current.pii))},
              {"llm_enabled", current.pii_llm_enabled}};
}

// The new values become current only once the file is saved: a failed save leaves both the file
// and the settings in memory as they were.
Result<Json> set_pii_profile(const CommandArgs& a, AppState& s) {
  const ProfileSettings request = TRY(decode_request(a, decode_profile_settings));
  // Normalized before the update, so the stored profile and the answered one are both in the
  // normalized form.
  const settings::Profile normalized = settings::normalize_pii_profile(request.profile);
  // The callback sets just these two members; the other settings in the record keep their values.
  const settings::AppSettings saved = TRY(s.settings->update([&](settings::AppSettings& record) {
    record.pii = normalized;
    record.pii_llm_enabled = request.llm_enabled;
  }));
  // Built from the saved record and not from the request, so the caller sees what normalization
  // made of its input.
  return Json{{"profile", settings::to_ordered_json(saved.pii)}, {"llm_enabled", saved.pii_llm_enabled}};
}

Result<Json> get_pii_state(const CommandArgs& a, AppState& s) {
  const JobIdRequest request = TRY(decode_request(a, decode_job_id));
  // Read before the database lock is taken, so the percentage can be slightly older than the state
  // it is answered with. Without pii_runs there is no percentage; the other commands pass none
  // either.
  const std::optional<double> percent = s.pii_runs ? s.pii_runs->get(request.job_id) : std::nullopt;
  return in_frame(s, "get_pii_state", [&](db::Conn& c, const settings::Profile& profile) {
    return build_pii_state(c, request.job_id, profile, percent);
  });
}

// One transaction: a failure part way leaves the registry, its decisions and the legacy marks
// all as they were, never a registry without entities or entities without a registry.
Result<Json> clear_pii_registry(const CommandArgs& a, AppState& s) {
  const JobIdRequest request = TRY(decode_request(a, decode_job_id));
  return in_frame(s, "clear_pii_registry", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    // An immediate transaction asks for the write lock at the start, so a competing writer on
    // another connection is met here and not between two deletes.
    auto tx = TRY_CTX(db::Tx::begin(c, db::TxKind::immediate), "delete pii");
    const std::string& id = request.job_id;
    TRY_CTX(c.execute("DELETE FROM pii_occurrence_overrides WHERE job_id = ?1", id), "delete pii");
    TRY_CTX(c.execute("DELETE FROM pii_entities WHERE job_id = ?1", id), "delete pii");
    TRY_CTX(c.execute("DELETE FROM pii_registry WHERE job_id = ?1", id), "delete pii");
    // This delete carries its own error context, which tells a failure on the old marks apart from
    // one on the registry tables.
    TRY_CTX(c.execute("DELETE FROM redactions WHERE job_id = ?1", id), "clear legacy redactions");
    TRY_CTX(tx.commit(), "delete pii");
    // Built after the commit, so the answer describes the emptied job. Clearing a job that has no
    // rows succeeds in the same way.
    return build_pii_state(c, id, profile, std::nullopt);
  });
}

// The one edit that accepts a job without a registry: it starts an empty one. Text already known
// as a form in the same category sets the existing entity to coded; otherwise a new manual entity
// is tried.
Result<Json> add_pii_entity(const CommandArgs& a, AppState& s) {
  const AddEntityRequest request = TRY(decode_request(a, decode_add_entity));
  return in_frame(s, "add_pii_entity", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    auto loaded = TRY(import_legacy_redactions(c, request.job_id, profile));
    PiiRegistry reg;
    if (loaded) {
      // A loaded registry keeps its own profile, and codes below are given by
      // reg.profile.categories. The current settings fill that profile only when the registry is
      // new.
      reg = std::move(*loaded);
    } else {
      reg.profile = settings::normalize_pii_profile(profile);
    }
    const std::string_view trimmed = util::text::trim(request.text);
    // Refused before the save, so a blank selection on a job without a registry does not leave an
    // empty one behind.
    if (trimmed.empty()) return err("nothing selected");
    const std::string norm = normalize_surface(trimmed);
    const PiiCategory category = to_pii_category(request.category);
    PiiEntity* known = nullptr;
    // The comparison uses the normalized form and needs the same category. A name known in one
    // category and selected again under another is therefore no match and goes on to the upsert.
    // The first matching entity wins.
    for (auto& e : reg.entities) {
      if (e.category != category) continue;
      for (const auto& v : e.variants)
        if (v.norm == norm) known = &e;
      if (known) break;
    }
    if (known) {
      // Applies whatever the status was, so adding the text of an excluded entity by hand brings
      // it back as coded.
      known->status = EntityStatus::coded;
    } else {
      UpsertInput in;
      in.category = category;
      in.surface = trimmed;
      in.source = EntitySource::manual;
      in.status = EntityStatus::coded;
      in.created_at = util::now_ms();
      // An empty first member means that no entity was coded. When make_variant gives nothing for
      // the text either, the error checks are skipped and the registry is saved as it stands.
      if (upsert_pii_entity(reg, in, reg.profile.categories).first.empty() && make_variant(trimmed, in.source)) {
        // A usable name was not coded: say why rather than answer as if it had been.
        if (reg.entities.size() >= kMaxEntities) {
          return err(fmt::format("No more codes can be given: this transcript already has {} of them.", kMaxEntities));
        }
        // Works on a copy of the counters because the code itself is not wanted, only the error
        // that explains why none could be given. The registry's own counters stay untouched.
        Counters probe = reg.counters;
        TRY(next_entity_code(probe, category, reg.profile.categories));
      }
    }
    return save_and_state(c, request.job_id, reg, profile);
  });
}

// The category is handled first because changing it gives the entity a new id, and everything
// after it looks the entity up by that id. All changes are made in memory and saved once, so an
// error in one field stores none of them.
Result<Json> update_pii_entity(const CommandArgs& a, AppState& s) {
  const UpdateEntityRequest request = TRY(decode_request(a, decode_update_entity));
  return in_frame(s, "update_pii_entity", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    PiiRegistry reg = TRY(open_for_edit(c, request.job_id, profile));
    std::string entity_id = request.entity_id;
    if (request.category) {
      PiiEntity* e = find_entity(reg, entity_id);
      if (!e) return err("entity not found");
      const PiiCategory category = to_pii_category(*request.category);
      // Sending the category the entity already has keeps its id and code, and uses up no number
      // from the counters.
      if (e->category != category) {
        // Takes the code from the registry's own counters, not a copy, so their new value is saved
        // together with the entity.
        const EntityCode code = TRY(next_entity_code(reg.counters, category, reg.profile.categories));
        e->id = code.id;
        e->code = code.code;
        e->category = category;
        // Without this the lookup below would search for the old id and answer "entity not found".
        entity_id = code.id;
      }
    }
    // Looked up again because the pointer above exists only inside the category branch; this is
    // also where an unknown id is caught when no category was sent.
    PiiEntity* e = find_entity(reg, entity_id);
    if (!e) return err("entity not found");
    if (request.status) e->status = *request.status;
    if (request.label) {
      const std::string_view label = util::text::trim(*request.label);
      // Blank text after trimming clears the label: "  " gives none, while " Dr " is stored as
      // "Dr".
      e->label = label.empty() ? std::nullopt : std::optional<std::string>(std::string(label));
    }
    std::optional<std::string> canonical;
    if (request.canonical) {
      const std::string_view text = util::text::trim(*request.canonical);
      if (!text.empty()) canonical = std::string(text);
    }
    if (request.is_participant) e->is_participant = *request.is_participant;
    // The new canonical text is also entered as a manual form, which puts it among the forms that
    // add_pii_entity compares by norm. The id passed is the current one, after any change of
    // category.
    if (canonical) {
      e->canonical = *canonical;
      add_variant_to_entity(reg.entities, entity_id, *canonical, EntitySource::manual);
    }
    return save_and_state(c, request.job_id, reg, profile);
  });
}

Result<Json> add_pii_variant(const CommandArgs& a, AppState& s) {
  const VariantRequest request = TRY(decode_request(a, decode_variant_request));
  return in_frame(s, "add_pii_variant", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    PiiRegistry reg = TRY(open_for_edit(c, request.job_id, profile));
    // Checked here because the outcome of add_variant_to_entity is not read, so an unknown id
    // would otherwise get no error from this command.
    if (!find_entity(reg, request.entity_id)) return err("entity not found");
    add_variant_to_entity(reg.entities, request.entity_id, request.text, EntitySource::manual);
    return save_and_state(c, request.job_id, reg, profile);
  });
}

Result<Json> remove_pii_variant(const CommandArgs& a, AppState& s) {
  const VariantRequest request = TRY(decode_request(a, decode_variant_request));
  return in_frame(s, "remove_pii_variant", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    PiiRegistry reg = TRY(open_for_edit(c, request.job_id, profile));
    // The outcome of the removal is not read; the answered state shows which forms are left.
    remove_variant_from_entity(reg.entities, request.entity_id, request.text);
    return save_and_state(c, request.job_id, reg, profile);
  });
}

Result<Json> split_pii_variant(const CommandArgs& a, AppState& s) {
  const VariantRequest request = TRY(decode_request(a, decode_variant_request));
  return in_frame(s, "split_pii_variant", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    PiiRegistry reg = TRY(open_for_edit(c, request.job_id, profile));
    // Splitting gets the whole registry and a creation time, where merging below needs only the
    // list of entities. An error ends the command before the save.
    TRY(split_variant(reg, request.entity_id, request.text, util::now_ms()));
    return save_and_state(c, request.job_id, reg, profile);
  });
}

Result<Json> merge_pii_entities(const CommandArgs& a, AppState& s) {
  const MergeRequest request = TRY(decode_request(a, decode_merge));
  return in_frame(s, "merge_pii_entities", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    PiiRegistry reg = TRY(open_for_edit(c, request.job_id, profile));
    // A false result gives the same message whichever of the two ids was the problem, and
    // returning here leaves the stored registry as it was.
    if (!merge_entities_in_registry(reg.entities, request.from_id, request.into_id)) {
      return err("merge failed: entity not found");
    }
    return save_and_state(c, request.job_id, reg, profile);
  });
}

// A decision is only taken for a segment of the job it names: the key holds both, and a decision
// filed under one job for another job's segment would be applied nowhere and deleted with neither.
Result<Json> set_pii_occurrence_override(const CommandArgs& a, AppState& s) {
  const OverrideRequest r = TRY(decode_request(a, decode_override));
  // The ordinal is bound as a signed 64-bit integer, so larger values are refused before the cast:
  // 9223372036854775807 passes, 9223372036854775808 does not. Done before in_frame, so a bad
  // request never waits for the database.
  if (r.ordinal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return err(a.invalid_args("request", "ordinal out of range"));
  }
  const auto ordinal = static_cast<std::int64_t>(r.ordinal);
  return in_frame(s, "set_pii_occurrence_override",
                  [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
                    // Deleting needs no check of the segment, since the job and segment are part
                    // of the condition. When no row matches, nothing changes and the command still
                    // succeeds.
                    if (!r.decision) {
                      TRY_CTX(c.execute("DELETE FROM pii_occurrence_overrides\n"
                                        "         WHERE job_id = ?1 AND segment_id = ?2 AND entity_id = ?3 AND "
                                        "surface_norm = ?4 AND ordinal = ?5",
                                        r.job_id, r.segment_id, r.entity_id, r.surface_norm, ordinal),
                              "clear pii override");
                    } else {
                      auto st = TRY_CTX(c.prepare("SELECT 1 FROM segments WHERE id = ?1 AND job_id = ?2"),
                                        "set pii override");
                      TRY_CTX(st.bind_all(r.segment_id, r.job_id), "set pii override");
                      // A step without a row means that the segment does not exist or belongs to
                      // another job; both give the same error and write nothing.
                      if (!TRY_CTX(st.step(), "set pii override")) {
                        return err(fmt::format("set pii override: segment {} is not part of job {}", r.segment_id,
                                               r.job_id));
                      }
                      const std::string_view decision =
                          *r.decision == OverrideDecision::include ? "include" : "exclude";
                      // One row per key: "exclude" followed by "include" for the same mention
                      // leaves a single row holding "include". This relies on a unique constraint
                      // over the five columns named in the conflict clause.
                      TRY_CTX(c.execute("INSERT INTO pii_occurrence_overrides (job_id, segment_id, entity_id, "
                                        "surface_norm, ordinal, decision)\n"
                                        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                                        "         ON CONFLICT(job_id, segment_id, entity_id, surface_norm, ordinal)\n"
                                        "         DO UPDATE SET decision = excluded.decision",
                                        r.job_id, r.segment_id, r.entity_id, r.surface_norm, ordinal, decision),
                              "set pii override");
                    }
                    return build_pii_state(c, r.job_id, profile, std::nullopt);
                  });
}

// Removes one finding by its place in the stored list. With three findings, index 1 drops the
// second and index 3 is ignored. The later ones move up, so old position 2 becomes 1 and the next
// request must count from the newly answered state.
Result<Json> dismiss_pii_finding(const CommandArgs& a, AppState& s) {
  const DismissFindingRequest request = TRY(decode_request(a, decode_dismiss));
  return in_frame(s, "dismiss_pii_finding", [&](db::Conn& c, const settings::Profile& profile) -> Result<PiiState> {
    // With no readable stored result there is nothing to dismiss, and the command simply answers
    // the state.
    if (auto stored = TRY(load_pii_control(c, request.job_id))) {
      if (request.index < stored->findings.size()) {
        stored->findings.erase(stored->findings.begin() + static_cast<std::ptrdiff_t>(request.index));
      }
      // Writes the whole result back, so the chunk counts and run time are kept while the list
      // shrinks.
      TRY(save_pii_control(c, request.job_id, *stored));
    }
    return build_pii_state(c, request.job_id, profile, std::nullopt);
  });
}

}  // namespace

// The argument name listed here has to be the one that decode_request fetches, "request". The name
// each body passes to in_frame is written out separately, so renaming a command means changing
// both.
void register_commands(app::CommandTable& table) {
  table.add("get_pii_profile", Dispatch::task, {}, get_pii_profile);
  table.add("set_pii_profile", Dispatch::task, {"request"}, set_pii_profile);
  table.add("get_pii_state", Dispatch::task, {"request"}, get_pii_state);
  table.add("clear_pii_registry", Dispatch::task, {"request"}, clear_pii_registry);
  table.add("add_pii_entity", Dispatch::task, {"request"}, add_pii_entity);
  table.add("update_pii_entity", Dispatch::task, {"request"}, update_pii_entity);
  table.add("add_pii_variant", Dispatch::task, {"request"}, add_pii_variant);
  table.add("remove_pii_variant", Dispatch::task, {"request"}, remove_pii_variant);
  table.add("split_pii_variant", Dispatch::task, {"request"}, split_pii_variant);
  table.add("merge_pii_entities", Dispatch::task, {"request"}, merge_pii_entities);
  table.add("set_pii_occurrence_override", Dispatch::task, {"request"}, set_pii_occurrence_override);
  table.add("dismiss_pii_finding", Dispatch::task, {"request"}, dismiss_pii_finding);
}

}  // namespace talvora_offline_lib::pii
