#include "platform/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

namespace talvora_offline_lib::platform {

// SCHED_BATCH is the background class here: the scheduler treats the thread as CPU-bound and
// gives interactive threads the edge. Unlike a higher nice value or SCHED_IDLE, an unprivileged
// thread may switch back to SCHED_OTHER afterwards, so pool threads are not lowered for good.
BackgroundPriorityScope::BackgroundPriorityScope(bool enable) {
  if (!enable) return;
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // Real-time or already-background threads are left alone.
  if (policy != SCHED_OTHER) return;
  sched_param batch{};
  batch.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) != 0) return;
  previous_policy_ = policy;
  previous_priority_ = param.sched_priority;
  lowered_ = true;
}

BackgroundPriorityScope::~BackgroundPriorityScope() {
  if (!lowered_) return;
  sched_param param{};
  param.sched_priority = previous_priority_;
  pthread_setschedparam(pthread_self(), previous_policy_, &param);
}

bool current_thread_in_background() {
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  return policy == SCHED_BATCH;
}

}  // namespace talvora_offline_lib::platform
