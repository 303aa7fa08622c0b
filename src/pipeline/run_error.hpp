#pragma once
// RunError: why a stage of a job run ended without its result, with the text the job row, the window
// and the log see. The job run decides on the kind: a cancelled run is recorded as cancelled (or
// interrupted), a run the Parakeet model wrote nothing for goes to whisper, any other is a failure.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/result.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {

// The error text of a run that was cancelled (or whose job was deleted under it).
inline constexpr std::string_view kCancelled = "cancelled";

struct RunError {
  enum class Kind {
    failed,           // a step failed with `text`
    cancelled,        // the job's token fired, or its row went away under the run
    nothing_written,  // the Parakeet model recognised no words in speech
  };
  Kind kind = Kind::failed;
  std::string text;

  // The text errors of the run's steps are failures.
  RunError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  static RunError cancelled() { return RunError(Kind::cancelled, std::string(kCancelled)); }
  static RunError nothing_written(std::string t) { return RunError(Kind::nothing_written, std::move(t)); }

 private:
  RunError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

// Its text, so that TRY_CTX and callers outside the job run see the error as the text it was.
inline const std::string& to_string(const RunError& e) { return e.text; }

template <typename T>
using RunResult = Expected<T, RunError>;
using RunStatus = RunResult<void>;

inline std::unexpected<RunError> cancelled_run() { return std::unexpected(RunError::cancelled()); }

// The result with its error as the text alone, for callers outside the job run.
template <typename T>
Result<T> as_text(RunResult<T> r) {
  if (!r) return err(std::move(r).error().text);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// util::runtime::run_blocking for a body that fails with a RunError; the task's own failure
// ("join {step}: {cause}") is a failed one.
template <typename F>
auto run_blocking_stage(std::string_view step, F&& fn) -> std::invoke_result_t<F&> {
  auto ran = util::runtime::run_blocking(step, std::forward<F>(fn));
  if (!ran) return std::unexpected(RunError(std::move(ran).error()));
  return std::move(*ran);
}

}  // namespace talvora_offline_lib::pipeline
