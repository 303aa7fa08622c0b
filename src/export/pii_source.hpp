#pragma once
// What an export needs of a job's personal-data registry, as a narrow interface: loading the
// entities and the occurrence decisions, and the sweep that finds mentions in a segment text.
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "pii/types.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::export_ {

// Finds the mentions of one registry's entities in segment texts.
class PiiSweep {
 public:
  virtual ~PiiSweep() = default;
  // The occurrences in text order, never overlapping; an override that says exclude leaves its
  // occurrence out, one that says include makes it exact. Empty text: none.
  virtual std::vector<pii::PiiOccurrence> sweep_segment(std::string_view text,
                                                        std::span<const pii::OccurrenceOverride> overrides) const = 0;
};

class PiiRegistryReader {
 public:
  virtual ~PiiRegistryReader() = default;
  // The job's entities (by creation time, then id), none when the job has no registry. The
  // caller holds the database lock. Errors are the registry's own texts.
  virtual Result<std::optional<std::vector<pii::PiiEntity>>> load_entities(db::Conn& conn,
                                                                           std::string_view job_id) const = 0;
  // The job's occurrence decisions (by segment id, entity id, surface, ordinal).
  virtual Result<std::vector<pii::OccurrenceOverride>> load_overrides(db::Conn& conn,
                                                                      std::string_view job_id) const = 0;
  // The sweep over the entities' variants; excluded entities are never found.
  virtual std::shared_ptr<const PiiSweep> build_sweep_index(std::span<const pii::PiiEntity> entities) const = 0;
};

// The source exports use: the job's stored registry and the occurrence sweep.
const PiiRegistryReader& default_pii_registry_reader();

}  // namespace talvora_offline_lib::export_
