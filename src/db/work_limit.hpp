#pragma once
// A bound on how long one holder of the library's connection keeps the others out: while a
// WorkLimit lives, SQLite's progress handler ends the running statement (its step fails with
// "interrupted") once the token is cancelled, or once the holder has run past its time while
// another thread waits for the connection (DbState counts them). A statement that reads more than
// expected so gives the connection back instead of holding every other command for minutes; one
// that keeps nobody waiting runs on.
//
//   db::WorkLimit limit(conn, cancel, 5s);
//   auto rows = run_query(conn);                  // fails with "... interrupted" past the limit
//   if (!rows && limit.ended()) return err(...);  // word the stop for the caller
//
// Work inside one step of a virtual table (a full-text index merge) is not interrupted: what a
// statement asks of it must be bounded before it runs.
#include <atomic>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {

class Conn;

class WorkLimit {
 public:
  enum class Ended { no, cancelled, gave_way };

  // Installs the handler on `conn` (which the caller holds); a limit set while another lives
  // replaces it until it goes, then the earlier one is restored.
  WorkLimit(Conn& conn, util::runtime::CancellationToken cancel, util::runtime::SteadyClock::duration limit);
  ~WorkLimit();
  WorkLimit(const WorkLimit&) = delete;
  WorkLimit& operator=(const WorkLimit&) = delete;

  // What ended a statement, once the handler has interrupted one.
  Ended ended() const { return ended_; }

  // When set, called at each look of a limit that has not ended, on the holder's thread and before
  // the look decides: tests act there while a statement under a limit runs (make another command
  // wait for the connection, cancel the token) and see what the look then decides.
  using Look = void (*)(const Conn&);
  static inline std::atomic<Look> on_look{nullptr};

 private:
  static int check(void* self);

  Conn& conn_;
  util::runtime::CancellationToken cancel_;
  util::runtime::Deadline deadline_;
  Ended ended_ = Ended::no;
  WorkLimit* outer_ = nullptr;
};

}  // namespace talvora_offline_lib::db
