/*
 * Takes named JSON events and either stores them as compact text or forwards them to a list of
 * shared sinks, each list under its own mutex.
 */
#include "app/event_sink.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace talvora_offline_lib::app {

void RecordingEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // Serialised before locking, so a large payload does not hold up other callers.
  Event event{std::string(name), util::json::to_compact(payload)};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::take() {
  std::lock_guard lock(mutex_);
  // Swapping under one lock puts a concurrent event in this batch or the next.
  return std::exchange(events_, {});
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void FanOutEventSink::add(std::shared_ptr<EventSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void FanOutEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // Emit outside the lock: a sink may be slow (a window's script queue) or may itself add sinks.
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    // The copied pointers keep each sink alive through the loop below.
    sinks = sinks_;
  }
  for (const auto& sink : sinks) sink->emit(name, payload);
}

}  // namespace talvora_offline_lib::app
