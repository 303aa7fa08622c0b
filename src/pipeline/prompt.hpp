#pragma once
// The hint that travels with every chunk of a job to the speech engine: an initial prompt for
// whisper (the languages of a multilingual recording, the job's hotwords, a sample of disfluent
// speech for verbatim transcripts and as many vocabulary terms as fit in 900 bytes), or a hotword
// list for Parakeet's decoder boost.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/queue.hpp"
#include "pipeline/stt/stt_state.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}

namespace talvora_offline_lib::pipeline {

inline constexpr std::size_t kPromptBudget = 900;  // bytes of UTF-8

// Shows whisper what verbatim speech looks like, hesitations and repetitions included.
inline constexpr std::string_view kDisfluentSample =
    "Uhm, ja, ja, euh, allez, weet je wel, ik bedoel, zo van... ik, ik, ik denk dat, euh, dat het, uhm, "
    "eigenlijk, allez ja, voil\u00E0. Um, uh, you know, I mean, like, so, well, I... I think that, uh, the thing "
    "is, um, basically, right, okay.";

// Hotword text cut at commas, semicolons and line feeds, each piece trimmed, empty pieces left out.
std::vector<std::string> split_hotwords(std::string_view text);

// Never fails; none when there is nothing to say.
stt::DecodeHint build_decode_prompt(bool is_parakeet, const jobs::JobVocabulary& vocabulary);

// Tells the job's log which hotwords the resident Parakeet model cannot spell with its tokens ("Vocabulary
// terms the speech model cannot write, left out: {}"). Nothing for other hints or other engines.
void note_unwritable_terms(const stt::DecodeHint& hint, stt::SttState& stt, app::EventSink& events,
                           const std::optional<std::string>& job_id);

}  // namespace talvora_offline_lib::pipeline
