// The real steps a run is made of. Kept apart from run_pipeline so that tests which put their own
// steps in do not need the real ones at link time.
#include "editing/reflow.hpp"
#include "jobs/queue.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/parallel_path.hpp"
#include "pipeline/pipeline_start.hpp"

namespace talvora_offline_lib::pipeline {

PipelinePaths real_pipeline_paths() {
  return PipelinePaths{
      .decode = &decode_with_cancel,
      .sequential = &run_sequential_path,
      .meeting = &run_meeting_path,
      .parallel = [](RunContext& ctx, jobs::QueuedJob& job) -> RunResult<RunReport> {
        ParallelRunReport report = TRY(run_parallel_path(ctx, std::move(job)));
        return static_cast<RunReport&&>(std::move(report));
      },
      .reflow = &editing::reflow_engine,
  };
}

}  // namespace talvora_offline_lib::pipeline
