#pragma once
// Loading a model file from the models folder. The folder may be set on a mount that stopped
// answering (TALVORA_MODELS_DIR), so a load runs on a thread of its own through util::outside,
// never under the database lock nor on a fixed pool, and its caller waits with its own token and
// deadline, at most kModelLoadWait. The load's function owns what it uses (paths and options by
// value): a load left behind at its limit finishes on its own and what it built is dropped, never
// shared. The caller stores the loaded object itself, after the wait.
//
//   auto vad = TRY(models::load_from_models_folder(
//       "load the voice detector", [path] { return pipeline::open_silero_vad(path); }, cancel, deadline));
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/outside_path.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::models {

// The longest wait for one load: the largest model from a slow healthy disk takes well under it.
inline constexpr std::chrono::milliseconds kModelLoadWait = std::chrono::minutes(5);

// What stops a load's wait, as its caller has them.
struct FolderWait {
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};

// fn(), which answers a Result, on a thread of its own; an exception it throws comes back as the
// error "{step}: {what}" (util::runtime::task_failure_cause for one that is no std::exception). Errors: fn()'s, and util::outside::run's ("{step}: no answer within 300 s",
// "{step}: the command's deadline passed", "{step}: stopped: {why}").
template <typename F>
auto load_from_models_folder(std::string_view step, F fn, const util::runtime::CancellationToken& cancel,
                             util::runtime::Deadline deadline,
                             std::string_view why = "the wait for the model ended") -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  return util::outside::run_result(
      step,
      [fn = std::move(fn), step = std::string(step)]() mutable -> R {
        try {
          return fn();
        } catch (const std::exception& e) {
          return std::unexpected(fmt::format("{}: {}", step, e.what()));
        } catch (...) {
          return std::unexpected(
              fmt::format("{}: {}", step, util::runtime::task_failure_cause(std::current_exception())));
        }
      },
      cancel, deadline, kModelLoadWait, why);
}

template <typename F>
auto load_from_models_folder(std::string_view step, F fn, const FolderWait& wait) -> std::invoke_result_t<F&> {
  return load_from_models_folder(step, std::move(fn), wait.cancel, wait.deadline);
}

}  // namespace talvora_offline_lib::models
