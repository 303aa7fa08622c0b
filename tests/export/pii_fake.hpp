#pragma once
// A stand-in for the personal-data registry: entities and decisions held in memory, and a sweep
// that finds every variant literally (sweep-safe variants as exact, the others as unsafe forms).
#include <memory>
#include <string>
#include <vector>

#include "export/pii_source.hpp"
#include "export/privacy.hpp"
#include "pii/types.hpp"

namespace export_test {

namespace ex = talvora_offline_lib::export_;
namespace pii = talvora_offline_lib::pii;

class LiteralSweep final : public ex::PiiSweep {
 public:
  explicit LiteralSweep(std::vector<pii::PiiEntity> entities) : entities_(std::move(entities)) {}
  std::vector<pii::PiiOccurrence> sweep_segment(std::string_view text,
                                                std::span<const pii::OccurrenceOverride> overrides) const override;

 private:
  std::vector<pii::PiiEntity> entities_;
};

class FakeRegistry final : public ex::PiiRegistryReader {
 public:
  std::optional<std::vector<pii::PiiEntity>> entities;
  std::vector<pii::OccurrenceOverride> overrides;
  mutable int override_loads = 0;

  talvora_offline_lib::Result<std::optional<std::vector<pii::PiiEntity>>> load_entities(
      talvora_offline_lib::db::Conn&, std::string_view) const override {
    return entities;
  }
  talvora_offline_lib::Result<std::vector<pii::OccurrenceOverride>> load_overrides(
      talvora_offline_lib::db::Conn&, std::string_view) const override {
    ++override_loads;
    return overrides;
  }
  std::shared_ptr<const ex::PiiSweep> build_sweep_index(std::span<const pii::PiiEntity> list) const override {
    return std::make_shared<LiteralSweep>(std::vector<pii::PiiEntity>(list.begin(), list.end()));
  }
};

// A coded PERSON entity whose variants are all sweep-safe.
pii::PiiEntity person(std::string id, std::string code, std::vector<std::string> variants,
                      pii::EntityStatus status = pii::EntityStatus::coded);

// Registry data as load_export_pii gives it, with the literal sweep.
ex::ExportPii registry(std::vector<pii::PiiEntity> entities, std::vector<pii::OccurrenceOverride> overrides = {});

}  // namespace export_test
