#pragma once
// The stored result of the second-pass control check: the findings the reviewer still has to act
// on, kept as compact JSON in the job's registry row (control_json), never part of a registry save.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "pii/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii {

enum class FindingKind : std::uint8_t { missed_identifier, indirect_identifier };
enum class Severity : std::uint8_t { low, medium, high };

struct Finding {
  std::uint64_t index = 0;  // position of the segment
  std::string surface;
  FindingKind kind = FindingKind::missed_identifier;
  PiiCategory category = PiiCategory::other;
  std::string reason;
  Severity severity = Severity::low;
  bool operator==(const Finding&) const = default;
};

struct [[nodiscard]] ControlResult {
  std::vector<Finding> findings;  // severity descending, then index ascending
  std::uint64_t chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::int64_t run_at = 0;
  bool operator==(const ControlResult&) const = default;
};

std::string control_to_json(const ControlResult& result);
// Every member required, repeated members refused, enumerations by exact name.
Result<ControlResult> control_from_json(std::string_view text);
Status decode_json(const json::Value& v, ControlResult& out);

// None for no row, NULL, or unreadable JSON. Errors: "load pii control: ".
Result<std::optional<ControlResult>> load_pii_control(db::Conn& conn, std::string_view job_id);
// Nothing stored for a job without a registry row. Errors: "save pii control: ".
Status save_pii_control(db::Conn& conn, std::string_view job_id, const ControlResult& result);

}  // namespace talvora_offline_lib::pii
