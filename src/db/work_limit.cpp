#include "db/work_limit.hpp"

#include <sqlite3.h>

#include "db/conn.hpp"

namespace talvora_offline_lib::db {
namespace {

// Virtual-machine steps between two looks at the token and the clock: a few microseconds of work.
constexpr int kStepsBetweenChecks = 1000;

// The limit installed on each connection, so that a nested limit can restore the outer one. The
// connection's holder is the only thread that touches its entry.
thread_local WorkLimit* innermost = nullptr;

}  // namespace

WorkLimit::WorkLimit(Conn& conn, util::runtime::CancellationToken cancel, util::runtime::SteadyClock::duration limit)
    : conn_(conn), cancel_(std::move(cancel)), deadline_(util::runtime::deadline_in(limit)), outer_(innermost) {
  innermost = this;
  sqlite3_progress_handler(conn_.raw(), kStepsBetweenChecks, &WorkLimit::check, this);
}

WorkLimit::~WorkLimit() {
  innermost = outer_;
  if (outer_ && &outer_->conn_ == &conn_) {
    sqlite3_progress_handler(conn_.raw(), kStepsBetweenChecks, &WorkLimit::check, outer_);
  } else {
    sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  }
}

int WorkLimit::check(void* self) {
  auto* limit = static_cast<WorkLimit*>(self);
  if (limit->ended_ != Ended::no) return 1;
  if (const Look look = on_look.load(std::memory_order_acquire)) look(limit->conn_);
  if (limit->cancel_.is_cancelled()) {
    limit->ended_ = Ended::cancelled;
    return 1;
  }
  // Past its time a holder gives way to the others, not while it keeps nobody waiting.
  if (limit->conn_.waiting_holders() > 0 && util::runtime::SteadyClock::now() >= limit->deadline_) {
    limit->ended_ = Ended::gave_way;
    return 1;
  }
  return 0;
}

}  // namespace talvora_offline_lib::db
