#pragma once
// The entry into the pipeline for one job run: the choice of path and, for the ordinary file road,
// the steps around it (language model released, row marked running, decode, the sequential path,
// reflow, run profile, finishing step).
// A job with the parallel flag is handed whole to the parallel path (parallel_path.hpp).
//
// Not built yet: the document ingest path (a job whose source kind is not "audio" fails with
// kDocumentIngestUnavailable).
#include <filesystem>
#include <string_view>

#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::string_view kDocumentIngestUnavailable =
    "This version cannot transcribe documents or subtitle files yet; only audio and video files can be "
    "transcribed.";

// The meeting side-car of a recording: the media path with its extension replaced by "sysvad.json".
std::filesystem::path meeting_sidecar_path(const std::filesystem::path& media);

// Errors: "cancelled", "join db work: {}", the row, decode, path and finishing texts, and
// kDocumentIngestUnavailable.
Result<RunReport> run_pipeline(RunContext& ctx, jobs::QueuedJob job);

// The real decode, sequential, meeting and parallel paths and reflow (pipeline_paths.cpp).
PipelinePaths real_pipeline_paths();

}  // namespace talvora_offline_lib::pipeline
