/*
 * Runs closures on the thread of the default GLib main context, using two atomics, the recorded
 * thread id and a running flag, to decide whether work runs at once, is queued or is refused.
 */
#include "desktop/gui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace talvora_offline_lib::desktop::gui {
namespace {

std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_running{false};

struct Work {
  std::function<void()> fn;
};

gboolean run_work(gpointer data) {
  auto* work = static_cast<Work*>(data);
  work->fn();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void set_loop_running(bool running) { g_running = running; }

bool loop_running() { return g_running; }

Status post(std::function<void()> fn) {
  // Tested before the thread check, so even the main thread gets this error while the flag is
  // false.
  if (!g_running) return err("the event loop is not running");
  if (on_main_thread()) {
    fn();
    return {};
  }
  // GLib calls free_work after run_work has returned, which releases the heap-held closure.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new Work{std::move(fn)}, free_work);
  return {};
}

void drain() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace talvora_offline_lib::desktop::gui
