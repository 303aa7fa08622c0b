#pragma once
// The GTK main thread: every window and web-view call happens there. Other threads post work to it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "util/result.hpp"

namespace talvora_offline_lib::desktop::gui {

// Called once on the thread that runs the event loop, before the loop starts.
void mark_main_thread();
bool on_main_thread();

// While false, posting fails: the loop has ended and nothing would run the work.
void set_loop_running(bool running);
bool loop_running();

// Runs fn on the main thread: at once when called there, otherwise queued behind earlier work.
// Error: "the event loop is not running".
Status post(std::function<void()> fn);

// Runs fn on the main thread and waits for its answer, at most `timeout`.
template <typename T>
Result<T> call(std::function<Result<T>()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  TRY(post([promise, fn = std::move(fn)] { promise->set_value(fn()); }));
  if (future.wait_for(timeout) != std::future_status::ready) return err("the event loop did not answer in time");
  return future.get();
}

// Runs what is still queued for the main thread (after the loop has ended).
void drain();

}  // namespace talvora_offline_lib::desktop::gui
