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

}  // namespace talvora_test
