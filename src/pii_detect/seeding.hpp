#pragma once
// The people who speak in a recording: the names given to its speakers become coded person
// entities before anything else is detected. Also the one read of a job's detection inputs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_state.hpp"
#include "pii/registry.hpp"
#include "pii_detect/detection_types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii_detect {

// True for a name that names nobody: blank, "Author", "You", "Speaker <n>" (n an unsigned 32-bit
// number, one leading "+" allowed) or anything starting with "SPEAKER_", after trimming Unicode
// white space. Case-sensitive.
bool is_placeholder_speaker_name(std::string_view name);

struct DetectionInputs {
  std::vector<DetectionLine> lines;        // segment order; a negative position reads as 0
  std::vector<std::string> seed_names;     // display names that differ from their key's default
  talvora_offline_lib::pii::PiiRegistry registry;  // stored, imported, or new with the settings profile
};

// Reads segments, speakers and the registry under one hold of the database lock. Errors: "db mutex: "
// and the cause, or the reader's or registry's own text.
Result<DetectionInputs> load_detection_inputs(const db::DbState& db, std::string_view job_id,
                                              const settings::Profile& settings_profile);

// Upserts every seed name that is no placeholder as a coded participant person (source seed), when
// PERSON is enabled in `categories`. Gives the number of entities created.
std::uint64_t seed_speakers(talvora_offline_lib::pii::PiiRegistry& registry, std::span<const std::string> seed_names,
                            std::span<const settings::CategoryConfig> categories, std::int64_t now);

}  // namespace talvora_offline_lib::pii_detect
