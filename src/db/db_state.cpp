/*
 * Gives out exclusive use of one shared connection and refuses it once a holder has failed or
 * shutdown has begun. lock() returns a Guard whose destructor records a failure in the shared
 * poisoned flag, touched only under the mutex. seal() sets an atomic flag instead, so it takes
 * effect even when the mutex was not obtained in time.
 */
#include "db/db_state.hpp"

#include <exception>

namespace talvora_offline_lib::db {

namespace {
constexpr std::string_view kPoisoned = "poisoned: a task failed while holding the database lock";
constexpr std::string_view kSealed = "the application is shutting down";
}  // namespace

DbState::DbState(Conn conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}

DbState::Guard::Guard(std::unique_lock<std::timed_mutex> lock, Conn* conn, bool* poisoned)
    : lock_(std::move(lock)), conn_(conn), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}

// Compares with the count taken at construction, so a Guard made and dropped during unwinding (1
// then, 1 now) does not poison. A moved-from Guard owns no lock and is skipped.
DbState::Guard::~Guard() {
  // Leaving by an exception means the holder stopped half-way.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) *poisoned_ = true;
}

Result<DbState::Guard> DbState::lock() const {
  std::unique_lock<std::timed_mutex> lock(shared_->mutex, std::defer_lock);
  if (!lock.try_lock()) {
    shared_->conn.add_waiting_holder(1);
    lock.lock();
    shared_->conn.add_waiting_holder(-1);
  }
  // Checked after the wait, since either flag may change while this thread is blocked.
  if (shared_->sealed) return err(std::string(kSealed));
  if (shared_->poisoned) return err(std::string(kPoisoned));
  return Guard(std::move(lock), &shared_->conn, &shared_->poisoned);
}

bool DbState::seal(const std::function<void(Conn&)>& last, util::runtime::Deadline deadline) const {
  std::unique_lock<std::timed_mutex> lock(shared_->mutex, std::defer_lock);
  const bool locked = lock.try_lock_until(deadline);
  // A holder that never lets go keeps its own step; nobody after it gets in.
  if (locked && !shared_->sealed && !shared_->poisoned) last(shared_->conn);
  shared_->sealed = true;
  return locked;
}

}  // namespace talvora_offline_lib::db
