#pragma once
// Word reviews: the words of a job the user has listened to and accepted, keyed by the word's audio
// start and end in whole milliseconds, so the mark survives text edits, splits, merges and reflow.
#include <cstdint>
#include <string>

#include "db/conn.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::editing {

// `checked` true marks the word (the first mark's time stays, in milliseconds since the Unix
// epoch); false removes the mark. Marking a marked word or clearing an unmarked one succeeds and
// changes nothing. Any pair of integers is a key. Errors: "mark word checked: {}" (for example a
// job id with no job), "clear word check: {}".
Status set_word_checked(db::Conn& conn, const std::string& job_id, std::int64_t start_ms, std::int64_t end_ms,
                        bool checked, const util::Clock& clock = {});

}  // namespace talvora_offline_lib::editing
