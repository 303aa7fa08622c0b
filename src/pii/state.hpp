#pragma once
// What the review panel shows for one job and what the personal-data commands answer: profile,
// entities in display order, decisions, the occurrences recomputed for every segment, the last
// run report and control result, and the progress of a running detection.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "pii/control.hpp"
#include "pii/registry.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii {

struct SegmentOccurrences {
  std::int64_t segment_id = 0;
  std::vector<PiiOccurrence> spans;
};

struct PiiState {
  bool has_registry = false;
  settings::Profile profile;
  Counters counters;
  std::vector<PiiEntity> entities;  // display order
  std::vector<OccurrenceOverride> overrides;
  std::vector<SegmentOccurrences> occurrences;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> run_json;  // written as JSON when it parses, else null
  std::int64_t rev = 0;
  std::optional<ControlResult> control;
  std::optional<double> running_percent;
};

// Opens the registry (importing legacy redactions), sweeps every segment when any entity has a
// usable form, and gathers the rest. Errors: those of the loaders, unchanged.
Result<PiiState> build_pii_state(db::Conn& conn, std::string_view job_id, const settings::Profile& settings_profile,
                                 std::optional<double> running_percent);

nlohmann::ordered_json to_ordered_json(const PiiState& state);
nlohmann::ordered_json entity_to_json(const PiiEntity& e);

// Job id -> percent of the personal-data task running for it.
class PiiRuns {
 public:
  void set(const std::string& job_id, double percent);
  void erase(const std::string& job_id);
  std::optional<double> get(std::string_view job_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, double, std::less<>> runs_;
};

}  // namespace talvora_offline_lib::pii
