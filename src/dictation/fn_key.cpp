/*
 * Raw key events enter through the watch's callback, are reduced under the state mutex to a Down,
 * Up or OtherKey, and go into the channel while the trigger is enabled. The callback holds a
 * shared link instead of the listener, so the watch can outlive it. The link's mutex stays locked
 * for the whole callback, while the sender and the start have mutexes of their own.
 */
#include "dictation/fn_key.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace talvora_offline_lib::dictation {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::fn_key";

}  // namespace

std::optional<FnKeyEvent> FnKeyReducer::feed(const platform::RawKeyEvent& event) {
  using platform::RawKey;
  switch (event.kind) {
    case RawKey::right_ctrl_down: {
      if (fn_held_) return std::nullopt;  // a repeated report of the same press
      fn_held_ = true;
      // A press made with a modifier held starts out spoiled: Shift, then Right Ctrl, then a
      // letter produces no Down, no OtherKey and no Up.
      fn_spoiled_ = !modifiers_down_.empty();
      if (fn_spoiled_) return std::nullopt;
      return FnKeyEvent::Down;
    }
    case RawKey::right_ctrl_up: {
      if (!fn_held_) return std::nullopt;
      const bool clean = !fn_spoiled_;
      fn_held_ = fn_spoiled_ = false;
      if (clean) return FnKeyEvent::Up;
      return std::nullopt;
    }
    case RawKey::modifier_down:
      // Kept once per code, however often its press is reported.
      if (std::ranges::find(modifiers_down_, event.code) == modifiers_down_.end()) modifiers_down_.push_back(event.code);
      break;
    case RawKey::modifier_up:
      std::erase(modifiers_down_, event.code);
      break;
    case RawKey::key_down:
    case RawKey::button_down:
      break;
  }
  // Anything else used while Right Ctrl is down spoils the press, reported once.
  if (fn_held_ && !fn_spoiled_) {
    // Set before answering, so further keys in this press stay silent and the release gives no Up.
    fn_spoiled_ = true;
    return FnKeyEvent::OtherKey;
  }
  return std::nullopt;
}

// The held modifiers are kept, since they are still physically down and decide whether the next
// press is clean.
void FnKeyReducer::clear_press() { fn_held_ = fn_spoiled_ = false; }

FnKeyListener::FnKeyListener(std::shared_ptr<platform::RawKeyWatch> watch)
    : watch_(std::move(watch)), link_(std::make_shared<Link>()) {
  link_->listener = this;
}

FnKeyListener::~FnKeyListener() {
  // Waits for a callback in progress, which holds this mutex; destroying the listener from inside
  // that callback would therefore deadlock.
  std::lock_guard lock(link_->mutex);
  link_->listener = nullptr;
}

void FnKeyListener::offer_sender(std::shared_ptr<FnEventChannel> sender) {
  std::lock_guard lock(sender_mutex_);
  if (!sender_) sender_ = std::move(sender);
}

bool FnKeyListener::start_fn_key_listener() {
  // Held across the check and the start, so two callers cannot both find the watch stopped and
  // start it twice.
  std::lock_guard lock(start_mutex_);
  if (!watch_) return false;
  if (watch_->running()) return true;
  const bool started = watch_->start([link = link_](const platform::RawKeyEvent& e) {
    std::lock_guard lock(link->mutex);
    if (link->listener) link->listener->on_raw_key(e);
  });
  if (!started) return false;
  TLOG_INFO(kLogTarget, "dictation fn key: listening");
  return true;
}

bool FnKeyListener::listening() { return watch_ && watch_->running(); }
bool FnKeyListener::permitted() { return watch_ && watch_->permitted(); }

bool FnKeyListener::set_fn_key_enabled(bool enabled) {
  enabled_.store(enabled, std::memory_order_release);
  {
    // A press begun before the switch must not end in an Up under the new setting.
    std::lock_guard lock(state_mutex_);
    reducer_.clear_press();
  }
  if (listening()) return enabled;
  if (!enabled) return false;
  if (permitted()) return start_fn_key_listener();
  TLOG_WARN(kLogTarget, "dictation fn key: no Input Monitoring permission yet");
  return false;
}

void FnKeyListener::on_raw_key(const platform::RawKeyEvent& event) {
  std::optional<FnKeyEvent> produced;
  {
    std::lock_guard lock(state_mutex_);
    // Modifiers are followed even while the trigger is off, so a press right after it is switched
    // on knows what is held.
    produced = reducer_.feed(event);
  }
  if (!produced || !enabled()) return;
  std::shared_ptr<FnEventChannel> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // Copied so that the send happens without the sender mutex.
    sender = sender_;
  }
  if (sender) (void)sender->try_send(*produced);
}

}  // namespace talvora_offline_lib::dictation
