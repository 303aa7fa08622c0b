/*
 * Keeps the detection state's browser label in step with the meeting tab a browser shows. run()
 * waits for a wake or a timeout and then calls pass(), which either asks the address source or
 * ages the stored label, depending on the atomic frontmost flag. seen_at_ holds the time of the
 * last confirmation under seen_mutex_; the label setter is called outside that mutex because it
 * takes a lock of its own.
 */
#include "meeting/browser_watcher.hpp"

#include "meeting/url_classify.hpp"

namespace talvora_offline_lib::meeting {
namespace {

class NoTabAddresses final : public TabAddressSource {
 public:
  std::vector<std::string> active_tab_urls() override { return {}; }
};

}  // namespace

std::shared_ptr<TabAddressSource> make_tab_address_source() { return std::make_shared<NoTabAddresses>(); }

void BrowserTabWatcher::set_browser_frontmost(bool frontmost) {
  frontmost_.store(frontmost, std::memory_order_release);
  if (frontmost) wake_.notify_one();
}

void BrowserTabWatcher::pass() {
  const auto now = state_->mono_now();
  if (!browser_frontmost()) {
    bool expired = false;
    {
      std::lock_guard lock(seen_mutex_);
      // Whole seconds are compared: 89.9 s floors to 89 and keeps the label, 90.0 s drops it.
      expired = seen_at_ && now >= *seen_at_ &&
                std::chrono::floor<std::chrono::seconds>(now - *seen_at_) >= kBrowserLabelLifetime;
    }
    if (expired) {
      state_->set_browser_meeting_label(std::nullopt);
      std::lock_guard lock(seen_mutex_);
      seen_at_.reset();
    }
    return;
  }
  std::optional<std::string> found;
  for (const auto& url : source_->active_tab_urls()) {
    if (auto label = classify_meeting_url(url)) {
      found = std::string(*label);
      break;
    }
  }
  const bool any = found.has_value();
  state_->set_browser_meeting_label(std::move(found));
  std::lock_guard lock(seen_mutex_);
  if (any) {
    seen_at_ = state_->mono_now();
  } else {
    seen_at_.reset();
  }
}

void BrowserTabWatcher::run(const util::runtime::CancellationToken& stop) {
  while (!stop.is_cancelled()) {
    auto woke = wake_.wait(stop, std::chrono::steady_clock::now() + kBrowserPassInterval);
    // Any other wait error, such as a timeout, still leads to a pass.
    if (!woke && woke.error() == util::runtime::WaitError::cancelled) return;
    pass();
  }
}

}  // namespace talvora_offline_lib::meeting
