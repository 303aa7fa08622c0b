#pragma once
// The entry into the pipeline for one job run: the choice of path and, for the ordinary file road,
// the steps around it (language model released, row marked running, decode, the sequential path,
// reflow, run profile, finishing step).
// A job with the parallel flag is handed whole to the parallel path (parallel_path.hpp); a job whose
// source kind is not "audio" to the document path (document_path.hpp).
#include <filesystem>
#include <string_view>

#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline {

// The meeting side-car of a recording: the media path with its extension replaced by "sysvad.json".
std::filesystem::path meeting_sidecar_path(const std::filesystem::path& media);

// Errors: "cancelled", "join db work: {}", the row, decode, path and finishing texts, and the document
// path's texts.
Result<RunReport> run_pipeline(RunContext& ctx, jobs::QueuedJob job);

// The real decode, sequential, meeting and parallel paths and reflow (pipeline_paths.cpp).
PipelinePaths real_pipeline_paths();

}  // namespace talvora_offline_lib::pipeline
