/*
 * Fans application events out to the open streams. emit formats an event once and queues it for
 * each subscription, whose reader takes frames with next until it gets none and then has to call
 * unsubscribe, since only that lowers the count wait_until_streams_ended watches. Where both locks
 * are needed, the owner's is taken before the subscription's.
 */
#include "event_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::devserver {
namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::devserver";
}

std::optional<std::string> EventSubscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
  // Tested before the queue, so frames still waiting at the close are not delivered.
  if (closed_) return std::nullopt;
  if (frames_.empty()) return std::string();
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

EventStreams::EventStreams(std::size_t max_queued_per_stream) : max_queued_(max_queued_per_stream) {}

std::optional<std::string> EventStreams::frame(std::string_view name, std::string_view payload_json) {
  // A line break in the name would end the field early and let the rest read as other fields.
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  // Compact JSON never holds a raw line break (they are escaped inside strings), so one data line
  // carries the whole payload.
  return fmt::format("event: {}\ndata: {}\n\n", name, payload_json);
}

void EventStreams::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  auto text = frame(name, util::json::to_compact(payload));
  if (!text) {
    TLOG_WARN(kLogTarget, "event name cannot be streamed", {"event", name});
    return;
  }
  // Held over the whole loop, so concurrent events reach every stream in the same order.
  std::lock_guard lock(mutex_);
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    if (sub->closed_) continue;
    // With a limit of 2 and two frames waiting, a third event drops all three and ends the stream.
    if (sub->frames_.size() >= max_queued_) {
      TLOG_WARN(kLogTarget, "event stream fell behind; closing it", {"queued", sub->frames_.size()});
      sub->closed_ = true;
      sub->frames_.clear();
    } else {
      sub->frames_.push_back(*text);
    }
    sub->ready_.notify_one();
  }
}

std::shared_ptr<EventSubscription> EventStreams::subscribe() {
  auto sub = std::make_shared<EventSubscription>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    // A late subscriber gets a subscription that ends at its first next and is not counted as
    // open.
    sub->closed_ = true;
    return sub;
  }
  subs_.push_back(sub);
  sub->open_ = true;
  ++open_streams_;
  return sub;
}

void EventStreams::unsubscribe(const std::shared_ptr<EventSubscription>& sub) {
  std::lock_guard lock(mutex_);
  std::erase(subs_, sub);
  // Keeps the count right on a repeated call or for a subscription that was never counted.
  if (!sub->open_) return;
  sub->open_ = false;
  --open_streams_;
  ended_.notify_all();
}

bool EventStreams::wait_until_streams_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return open_streams_ == 0; });
}

void EventStreams::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mutex_);
    sub->closed_ = true;
    sub->ready_.notify_all();
  }
  // open_streams_ stays as it is: the streams still have to finish and unsubscribe.
  subs_.clear();
}

std::size_t EventStreams::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

}  // namespace talvora_offline_lib::devserver
