#include "app/background_tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::app {
namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::app";

// The tasks whose one-shot task this thread runs, if any: a task may hold the last reference to
// what owns its BackgroundTasks, which then shuts down on that task's own thread.
thread_local const void* t_task_of = nullptr;
}  // namespace

struct BackgroundTasks::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> ended;  // workers whose function has returned
};

BackgroundTasks::BackgroundTasks(util::runtime::CancellationToken stop)
    : stop_(std::move(stop)), state_(std::make_shared<State>()) {}

BackgroundTasks::~BackgroundTasks() { shutdown(); }

void BackgroundTasks::spawn(std::string name, Task task) { spawn_counted(std::move(name), std::move(task), false); }

void BackgroundTasks::spawn_on_own_thread(std::string name, Task task) {
  spawn_counted(std::move(name), std::move(task), true);
}

void BackgroundTasks::spawn_counted(std::string name, Task task, bool own_thread) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      TLOG_DEBUG(kLogTarget, "background task not started: shutting down", {"task", name});
      return;
    }
    ++state_->running;
  }
  // Counts down however the task ends, also when the pool drops it unrun.
  struct Done {
    std::shared_ptr<State> state;
    ~Done() {
      std::lock_guard lock(state->mutex);
      --state->running;
      state->idle.notify_all();
    }
  };
  // Built in place: a copy would count down from its own destructor.
  std::unique_ptr<Done> done(new Done{state_});
  auto run = [name = std::move(name), task = std::move(task), stop = stop_, done = std::move(done)]() mutable {
    t_task_of = done->state.get();
    try {
      if (Status st = task(stop); !st) {
        TLOG_WARN(kLogTarget, "background task failed", {"task", name}, {"error", st.error()});
      }
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "background task failed", {"task", name}, {"error", e.what()});
    } catch (...) {
      TLOG_ERROR(kLogTarget, "background task failed", {"task", name}, {"error", "unknown exception"});
    }
    // What the task holds goes before it counts down: shutdown may free it all after that.
    task = nullptr;
    t_task_of = nullptr;
  };
  if (!own_thread) {
    util::runtime::blocking_pool().spawn_detached(std::move(run));
    return;
  }
  try {
    // A thread that cannot start drops the task unrun, and it counts down as one the pool dropped.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    TLOG_ERROR(kLogTarget, "background task not started: no thread", {"error", e.what()});
  }
}

void BackgroundTasks::start_worker(std::string name, Worker worker) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) {
    TLOG_DEBUG(kLogTarget, "worker not started: shutting down", {"worker", name});
    return;
  }
  state_->workers.emplace_back([name = std::move(name), worker = std::move(worker), stop = stop_, state = state_]() {
    util::name_current_thread(name);
    try {
      worker(stop);
    } catch (const std::exception& e) {
      TLOG_ERROR(kLogTarget, "worker failed", {"worker", name}, {"error", e.what()});
    } catch (...) {
      TLOG_ERROR(kLogTarget, "worker failed", {"worker", name}, {"error", "unknown exception"});
    }
    std::lock_guard lock(state->mutex);
    state->ended.push_back(std::this_thread::get_id());
    state->idle.notify_all();
  });
}

bool BackgroundTasks::shutdown(util::runtime::Deadline deadline) {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    workers.swap(state_->workers);
  }
  stop_.cancel();
  const auto self = std::this_thread::get_id();
  // On a worker's own thread that worker ends once this returns; on a task's own thread that task
  // counts down only after it: every other one is waited for.
  const std::size_t own = t_task_of == state_.get() ? 1 : 0;
  const auto all_ended = [&] {
    if (state_->running > own) return false;
    return std::ranges::all_of(workers, [&](const std::thread& t) {
      return t.get_id() == self || std::ranges::find(state_->ended, t.get_id()) != state_->ended.end();
    });
  };
  bool ended = true;
  {
    std::unique_lock lock(state_->mutex);
    if (deadline == util::runtime::kNoDeadline)
      state_->idle.wait(lock, all_ended);
    else
      ended = state_->idle.wait_until(lock, deadline, all_ended);
  }
  for (auto& t : workers) {
    bool done = false;
    {
      std::lock_guard lock(state_->mutex);
      done = std::ranges::find(state_->ended, t.get_id()) != state_->ended.end();
    }
    // A worker that has returned is joined; one still running at the deadline is left behind.
    if (done && t.get_id() != self)
      t.join();
    else
      t.detach();
  }
  return ended;
}

std::size_t BackgroundTasks::running_tasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace talvora_offline_lib::app
