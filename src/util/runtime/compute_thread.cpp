/*
 * Builds the single compute thread on first use and names the calling thread.
 */
#include "util/runtime/compute_thread.hpp"

#include "util/panic.hpp"

namespace talvora_offline_lib::util::runtime::detail {

ComputeThread& compute_thread() {
  static ComputeThread thread;
  return thread;
}

void name_compute_thread() {
  // Per thread, so later computations skip the renaming.
  thread_local bool named = false;
  if (named) return;
  name_current_thread(kComputeThreadName);
  named = true;
}

}  // namespace talvora_offline_lib::util::runtime::detail
