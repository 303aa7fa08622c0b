#pragma once
// The longest value the library stores for each of its short texts, held where every door stores
// them: the connection refuses a row whose value is longer, whichever command, assistant tool or
// import writes it, so that whatever the library holds a bundle can carry and an import take in
// again (the import checks the same bounds before it writes, to name the project it refuses). The
// names among them (of jobs, folders, speakers and vocabulary terms) are kept without invisible or
// bidirectional controls (util::strip_invisible_controls), whoever writes them, as an import keeps
// them.
//
//   TRY(guard_stored_bounds(conn));   // once, when the library connection opens
#include <cstddef>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// In bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 1024;   // job and folder names
inline constexpr std::size_t kMaxLabelBytes = 256;   // speaker names, vocabulary terms and variants, model ids
inline constexpr std::size_t kMaxKeyBytes = 128;     // speaker keys, colours, personal-data types

// One bounded column and the words its refusal uses.
struct StoredBound {
  std::string_view table;
  std::string_view column;
  std::size_t max_bytes;
  std::string_view what;  // "A job name", as the refusal begins
  bool json_array = false;  // a JSON array of texts, each bounded
  bool name = false;        // kept without invisible controls
};
inline constexpr StoredBound kStoredBounds[] = {
    {"jobs", "name", kMaxNameBytes, "A job name", false, true},
    {"jobs", "model_id", kMaxLabelBytes, "A model id"},
    {"folders", "name", kMaxNameBytes, "A folder name", false, true},
    {"speakers", "speaker_key", kMaxKeyBytes, "A speaker key"},
    {"speakers", "display_name", kMaxLabelBytes, "A speaker name", false, true},
    {"speakers", "color", kMaxKeyBytes, "A speaker colour"},
    {"segments", "speaker_key", kMaxKeyBytes, "A speaker key"},
    {"highlights", "color", kMaxKeyBytes, "A highlight colour"},
    {"redactions", "entity_type", kMaxKeyBytes, "A redaction type"},
    {"vocabulary", "term", kMaxLabelBytes, "A vocabulary term", false, true},
    {"vocabulary", "variants", kMaxLabelBytes, "A vocabulary variant", true},
};

// "{what} is longer than {max} bytes." — the refusal of a value past its bound.
std::string stored_bound_refusal(const StoredBound& bound);

// Installs the bounds on this connection as temporary triggers on the tables it has.
// Errors: "guard stored bounds: {}".
Status guard_stored_bounds(Conn& conn);

}  // namespace talvora_offline_lib::db
