#include "db/db_state.hpp"

#include <exception>

namespace talvora_offline_lib::db {

namespace {
constexpr std::string_view kPoisoned = "poisoned: a task failed while holding the database lock";
}  // namespace

DbState::DbState(Conn conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}

DbState::Guard::Guard(std::unique_lock<std::mutex> lock, Conn* conn, bool* poisoned)
    : lock_(std::move(lock)), conn_(conn), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}

DbState::Guard::~Guard() {
  // Leaving by an exception means the holder stopped half-way.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) *poisoned_ = true;
}

Result<DbState::Guard> DbState::lock() const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->poisoned) return err(std::string(kPoisoned));
  return Guard(std::move(lock), &shared_->conn, &shared_->poisoned);
}

}  // namespace talvora_offline_lib::db
