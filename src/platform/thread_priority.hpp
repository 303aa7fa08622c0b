#pragma once
// Background work at a lower scheduling class: the calling thread drops to the background class for
// the life of the object and returns to its earlier class afterwards, errors included.
//
//   {
//     platform::BackgroundPriorityScope background(is_background_job);
//     decode(...);
//   }
namespace talvora_offline_lib::platform {

class BackgroundPriorityScope {
 public:
  // With `enable` false nothing changes.
  explicit BackgroundPriorityScope(bool enable);
  ~BackgroundPriorityScope();
  BackgroundPriorityScope(const BackgroundPriorityScope&) = delete;
  BackgroundPriorityScope& operator=(const BackgroundPriorityScope&) = delete;

  // True while this scope holds the thread at the background class.
  bool lowered() const { return lowered_; }

 private:
  bool lowered_ = false;
  int previous_policy_ = 0;
  int previous_priority_ = 0;
};

// True when the calling thread currently runs at the background class.
bool current_thread_in_background();

}  // namespace talvora_offline_lib::platform
