#pragma once
// The browser meeting-tab watcher: while a browser is the frontmost app, it asks every running
// browser for its active tab's address and stores the meeting service of the first one that shows a
// meeting as the detection state's browser label. Away from the browsers a stored label lives 90 s
// after its last confirmation.
//
// This platform has no sound way to read another program's address bar, so its tab-address source
// answers nothing and meetings in browser tabs come from the browser extension instead; the watcher
// keeps its timing for sources that can answer.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/detection_state.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::meeting {

inline constexpr std::chrono::seconds kBrowserPassInterval{5};
inline constexpr std::chrono::seconds kBrowserLabelLifetime{90};

// The active tab addresses of the running browsers, in the order the system lists them.
class TabAddressSource {
 public:
  virtual ~TabAddressSource() = default;
  virtual std::vector<std::string> active_tab_urls() = 0;
};

// This platform's source: no browser can be asked.
std::shared_ptr<TabAddressSource> make_tab_address_source();

class BrowserTabWatcher {
 public:
  BrowserTabWatcher(std::shared_ptr<DetectionState> state, std::shared_ptr<TabAddressSource> source)
      : state_(std::move(state)), source_(std::move(source)) {}

  // Whether a browser is the frontmost app; becoming true wakes the watcher for a pass at once.
  void set_browser_frontmost(bool frontmost);
  bool browser_frontmost() const { return frontmost_.load(std::memory_order_acquire); }

  // One pass: with a browser frontmost, ask the source and store the first meeting found (or clear
  // the label); otherwise clear a label last confirmed 90 s or more ago.
  void pass();

  // Passes until `stop`: after a wake or 5 s, whichever comes first.
  void run(const util::runtime::CancellationToken& stop);

 private:
  std::shared_ptr<DetectionState> state_;
  std::shared_ptr<TabAddressSource> source_;
  std::atomic<bool> frontmost_{false};
  util::runtime::Notify wake_;
  std::mutex seen_mutex_;
  std::optional<MonoClock::time_point> seen_at_;
};

}  // namespace talvora_offline_lib::meeting
