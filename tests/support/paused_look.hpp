#pragma once
// Holds the first look of a db::WorkLimit's handler until a condition of the test's holds: the work
// under the limit (a search) is then in the middle of a statement and holds the library's connection,
// and the test acts on it (makes another command wait for the connection, hangs up its caller). The
// look then decides on what the test did. One at a time: it owns the hook while it lives.
//
//   talvora_test::PausedLook pause([](const db::Conn& c) { return c.waiting_holders() > 0; });
//   answers.invoke(state, "search", "library_search", ...);
//   ASSERT_TRUE(pause.held());
//   answers.invoke(state, "edit", "update_segment", ...);  // waits for the connection
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "db/conn.hpp"
#include "db/work_limit.hpp"
#include "support/test_support.hpp"

namespace talvora_test {

class PausedLook {
 public:
  using Until = std::function<bool(const talvora_offline_lib::db::Conn&)>;

  // `until` is asked on the holder's thread; the look is let go after `bound` without it, so that
  // a failing run ends.
  explicit PausedLook(Until until, std::chrono::steady_clock::duration bound = std::chrono::minutes(1))
      : until_(std::move(until)), bound_(bound) {
    current_ = this;
    talvora_offline_lib::db::WorkLimit::on_look = &PausedLook::look;
  }
  ~PausedLook() {
    talvora_offline_lib::db::WorkLimit::on_look = nullptr;
    current_ = nullptr;
  }
  PausedLook(const PausedLook&) = delete;
  PausedLook& operator=(const PausedLook&) = delete;

  // Waits until a look is held.
  bool held() const { return eventually([&] { return held_.load(); }); }
  // Whether the held look was let go because `until` held (not at the bound).
  bool released_by_condition() const { return met_.load(); }
  // The looks after the held one: none when the look let go ended the work there.
  int later_looks() const { return later_.load(); }

 private:
  static void look(const talvora_offline_lib::db::Conn& conn) {
    PausedLook* self = current_.load();
    if (!self) return;
    if (self->taken_.exchange(true)) {
      ++self->later_;
      return;
    }
    self->held_ = true;
    self->met_ = eventually([&] { return self->until_(conn); }, self->bound_);
  }

  static inline std::atomic<PausedLook*> current_{nullptr};
  Until until_;
  std::chrono::steady_clock::duration bound_;
  std::atomic<bool> taken_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> met_{false};
  std::atomic<int> later_{0};
};

// Rows enough for a search over them to look at its limit in the middle of its statement: 3000
// segments of job `job_id` from position `first`, each with the words "several searchable segments".
inline std::string many_searchable_segments_sql(const std::string& job_id, int first = 0) {
  const std::string from = std::to_string(first);
  return "WITH RECURSIVE n(i) AS (SELECT " + from + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + 2999) +
         ") INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) SELECT '" + job_id +
         "', i, i, i + 1, 'S1', 'several searchable segments of text number ' || i FROM n";
}

// A command run by `run` on a thread of its own, its search held in the middle of a statement while
// `stop` (the window's stop, a hang-up) is called; the look then lets go. What the command answered
// and what the look saw.
struct StoppedWhileHeld {
  bool held = false;                   // the search got to a look at its limit
  bool released_by_condition = false;  // the look was let go after the stop, not at its bound
  int later_looks = 0;                 // looks after the held one: none when the stop ended the search there
  std::string answer;
};
inline StoppedWhileHeld stop_while_held(const std::function<std::string()>& run, const std::function<void()>& stop) {
  std::atomic<bool> stopped{false};
  PausedLook pause([&](const talvora_offline_lib::db::Conn&) { return stopped.load(); });
  StoppedWhileHeld out;
  std::thread command([&] { out.answer = run(); });
  out.held = pause.held();
  if (out.held) stop();
  stopped = true;
  command.join();
  out.released_by_condition = pause.released_by_condition();
  out.later_looks = pause.later_looks();
  return out;
}

}  // namespace talvora_test
