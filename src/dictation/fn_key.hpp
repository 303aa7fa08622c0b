#pragma once
// The Fn-key listener. The Fn key never reaches X11 (keyboards handle it themselves); its stand-in
// is Right Ctrl pressed on its own, watched listen-only through the raw keyboard watch (nothing is
// grabbed, so other programs still get the key). What the watch reports is reduced to three events:
// Down (Right Ctrl went down with no other modifier held), Up (it came up after a clean press) and
// OtherKey (another key, button or modifier was used while it was down; once per press).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dictation_io.hpp"
#include "util/runtime/channel.hpp"

namespace talvora_offline_lib::dictation {

enum class FnKeyEvent : std::uint8_t { Down = 0, Up = 1, OtherKey = 2 };

using FnEventChannel = util::runtime::BoundedChannel<FnKeyEvent>;

// The reduction on its own: fed every raw event, answers the event it produces, if any.
class FnKeyReducer {
 public:
  std::optional<FnKeyEvent> feed(const platform::RawKeyEvent& event);
  // Forgets a press in progress (its release then produces nothing).
  void clear_press();

 private:
  bool fn_held_ = false;
  bool fn_spoiled_ = false;
  std::vector<int> modifiers_down_;
};

class FnKeyListener {
 public:
  explicit FnKeyListener(std::shared_ptr<platform::RawKeyWatch> watch);
  // The watch outlives the listener (its thread runs for the rest of the process): once this
  // returns, the watch's callback no longer reaches the listener, and none is still inside it.
  ~FnKeyListener();
  FnKeyListener(const FnKeyListener&) = delete;
  FnKeyListener& operator=(const FnKeyListener&) = delete;

  // The sending end, kept when none is set yet (the offered one is dropped otherwise).
  void offer_sender(std::shared_ptr<FnEventChannel> sender);
  // True when the watch runs (already, or started now).
  bool start_fn_key_listener();
  // Switches the trigger on or off; answers whether the listener now listens for it.
  bool set_fn_key_enabled(bool enabled);
  bool listening();
  bool permitted();
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // The watch's callback.
  void on_raw_key(const platform::RawKeyEvent& event);

 private:
  std::shared_ptr<platform::RawKeyWatch> watch_;
  std::atomic<bool> enabled_{false};
  std::mutex state_mutex_;
  FnKeyReducer reducer_;
  std::mutex sender_mutex_;
  std::shared_ptr<FnEventChannel> sender_;
  std::mutex start_mutex_;
  // What the watch's callback holds instead of the listener itself.
  struct Link {
    std::mutex mutex;
    FnKeyListener* listener = nullptr;
  };
  std::shared_ptr<Link> link_;
};

}  // namespace talvora_offline_lib::dictation
