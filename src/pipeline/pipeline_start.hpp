#pragma once
// The entry into the pipeline for one job run: the choice of path and, for the ordinary file road,
// the steps around it (language model released, row marked running, decode, the sequential path,
// reflow, run profile, finishing step).
// A job with the parallel flag is handed whole to the parallel path (parallel_path.hpp) when that path
// can end sooner (parallel_path_pays), else it takes the sequential path; a job whose source kind is
// not "audio" goes to the document path (document_path.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "pipeline/run_context.hpp"

namespace talvora_offline_lib::pipeline {

// The meeting side-car of a recording: the media path with its extension replaced by "sysvad.json".
std::filesystem::path meeting_sidecar_path(const std::filesystem::path& media);

// Whether the job's media has a meeting side-car beside it. The look goes through the outside-path
// helper: the media may lie on a mount that stopped answering, and the job's cancel ends the wait.
// Errors: cancelled, "read the media: check {path}: no answer within {n} s".
RunResult<bool> meeting_sidecar_present(const std::filesystem::path& sidecar,
                                        const util::runtime::CancellationToken& cancel);

// Errors: cancelled, "join db work: {}", the row, decode, path and finishing texts, and the document
// path's texts; nothing written when the Parakeet model recognised no words in speech.
RunResult<RunReport> run_pipeline(RunContext& ctx, jobs::QueuedJob job);

// Whether diarizing beside recognition can end sooner than diarizing first. Beside the diarizer,
// recognition decodes on arm_thread_budget of its count (the job's, else TALVORA_WHISPER_THREADS,
// else every core up to 16) and the diarizer on its share of the `cores`; when the two together need
// more threads than there are cores, they share cores, and recognition's decode threads, which wait
// for each other at every step, fall behind whenever one of them is pushed aside: the parallel path
// then takes longer than diarizing first with every core and recognising after. Without diarization
// both paths do the same work and the flag is kept. TALVORA_PARALLEL_ALWAYS=1 keeps the flag
// whatever the cores (benchmarks compare both paths).
bool parallel_path_pays(bool diarizing, std::optional<std::uint32_t> recognition_threads, std::uint32_t cores);

// The real decode, sequential, meeting and parallel paths and reflow (pipeline_paths.cpp).
PipelinePaths real_pipeline_paths();

}  // namespace talvora_offline_lib::pipeline
