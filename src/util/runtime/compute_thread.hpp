#pragma once
// The one thread that runs the speech and language models' computations.
//
// ggml, under both whisper.cpp and llama.cpp, computes on an OpenMP team that belongs to the thread
// that called it, and an idle team stays with its thread for as long as that thread lives. Once the
// teams of several threads add up to more threads than there are cores, libgomp stops spinning at
// its barriers and every barrier sleeps and wakes: a 4-thread whisper decode beside an idle 15-thread
// team on another thread took 2.4 times as long. So a summary generated on a pool thread that lives
// on would slow every later transcription. Model computations therefore run on one thread kept for
// them, which holds the process's one team; a computation that arrives while that thread is busy
// runs where it was called rather than waiting behind it.
//
//   const int rc = run_on_compute_thread([&] { return llama_decode(ctx, batch); });
#include <atomic>
#include <string_view>
#include <type_traits>

#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::util::runtime {

// The compute thread's name, as thread listings and logs show it.
inline constexpr std::string_view kComputeThreadName = "ggml compute";

namespace detail {
struct ComputeThread {
  ThreadPool pool{{.name = std::string(kComputeThreadName), .min_threads = 1, .max_threads = 1}};
  std::atomic<bool> busy{false};
};
ComputeThread& compute_thread();
void name_compute_thread();
}  // namespace detail

// Runs fn on the compute thread and waits for it; inline when called on that thread or while it is
// busy. An exception from fn reaches the caller; so does std::future_error when the thread has
// already shut down (the process is ending).
template <typename F>
auto run_on_compute_thread(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  detail::ComputeThread& thread = detail::compute_thread();
  if (thread.pool.on_worker_thread() || thread.busy.exchange(true, std::memory_order_acq_rel)) return fn();
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false, std::memory_order_release); }
  } release{thread.busy};
  return thread.pool
      .spawn([&fn]() -> R {
        detail::name_compute_thread();
        return fn();
      })
      .get();
}

}  // namespace talvora_offline_lib::util::runtime
