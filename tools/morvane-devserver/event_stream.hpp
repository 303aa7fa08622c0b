#pragma once
// Events for pages that follow the back end over HTTP: every event the application emits is
// written, in order, to each open `GET /events` stream as a server-sent event
//
//   event: <name>
//   data: <compact JSON>
//
// Each stream has its own bounded queue; a stream that falls that far behind is closed rather than
// allowed to hold the whole backlog in memory (the page's EventSource reconnects by itself).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_sink.hpp"

namespace talvora_offline_lib::devserver {

class EventStreams;

// One open stream: the frames waiting to be written.
class EventSubscription {
 public:
  // The next frame, or an empty string when `wait` passed without one (the caller writes a keep-alive
  // comment then); none when the stream is to end (server stopping, or the queue overflowed).
  std::optional<std::string> next(std::chrono::milliseconds wait);

 private:
  friend class EventStreams;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  bool open_ = false;  // counted among the open streams (guarded by the owner's mutex)
};

class EventStreams final : public app::EventSink {
 public:
  explicit EventStreams(std::size_t max_queued_per_stream = 4096);

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  std::shared_ptr<EventSubscription> subscribe();
  void unsubscribe(const std::shared_ptr<EventSubscription>& sub);
  // Ends every stream, now and for later subscribers.
  void close_all();
  // Waits until every stream has written its end and let go of its subscription, for at most
  // `limit`; false when some were still open then. Stopping the listener before that could cut a
  // stream off in the middle of its last chunk.
  bool wait_until_streams_ended(std::chrono::milliseconds limit);
  std::size_t subscriber_count() const;

  // The server-sent-event frame for one event; none when the name cannot be carried on one line.
  static std::optional<std::string> frame(std::string_view name, std::string_view payload_json);

 private:
  const std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::size_t open_streams_ = 0;
  std::vector<std::shared_ptr<EventSubscription>> subs_;
};

}  // namespace talvora_offline_lib::devserver
