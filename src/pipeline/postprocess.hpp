#pragma once
// What the file paths do to Parakeet results once every chunk is transcribed: decide the job's
// language, take out hesitation fillers unless the job is verbatim, narrow each chunk to its words,
// and judge from the mean word confidence whether the recording is in a language the model knows.
// Whisper results pass through untouched.
#include <optional>
#include <string>
#include <vector>

#include "pipeline/chunk_transcribe.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}

namespace talvora_offline_lib::pipeline {

inline constexpr double kLowConfidence = 0.75;

// Returns the mean confidence of the words that carry one; none for whisper, or when no word has one.
std::optional<double> postprocess_chunks(bool is_parakeet, std::vector<ChunkTranscript>& chunks, bool verbatim,
                                         const std::optional<std::string>& language);

// Logs the mean and, below 0.75, tells the user the transcript is likely wrong and how to redo it.
void warn_unsupported_language(app::EventSink& events, std::optional<double> mean_confidence,
                               const std::optional<std::string>& job_id);

// The notice given for a low mean confidence.
std::string unsupported_language_notice();

}  // namespace talvora_offline_lib::pipeline
