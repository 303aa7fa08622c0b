#pragma once
// EventSink: the one way out from the back end to the front end. Events go to every window.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload: any JSON value (signals carry null).
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Keeps every event in order; for tests and tools.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_json;  // compact JSON text
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> take();
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Fans one event out to several sinks (the windows' bridge, the dev server, a recorder).
class FanOutEventSink final : public EventSink {
 public:
  void add(std::shared_ptr<EventSink> sink);
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace talvora_offline_lib::app
