#pragma once
// DbState: the one library connection behind one lock. Copies share the connection, which closes
// when the last copy goes away. `with` is the way in:
//
//   auto n = state.with([&](db::Conn& c) -> Result<std::int64_t> { return c.execute(sql, id); });
//
// SQLite's own per-connection mutex is off, so this lock is the only serialisation. If an exception
// leaves a callback (or a Guard) while the lock is held, the lock is poisoned: every later
// acquisition fails, because the connection may hold half of a change.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "db/conn.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {

class DbState {
 public:
  explicit DbState(Conn conn);

  // Exclusive use of the connection while it lives.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    ~Guard();
    Conn& conn() const { return *conn_; }
    Conn* operator->() const { return conn_; }
    Conn& operator*() const { return *conn_; }

   private:
    friend class DbState;
    Guard(std::unique_lock<std::timed_mutex> lock, Conn* conn, bool* poisoned);
    std::unique_lock<std::timed_mutex> lock_;
    Conn* conn_;
    bool* poisoned_;
    int uncaught_;
  };

  // Waits for the lock. Fails with the lock's description when it is poisoned; callers word the
  // context themselves ("db mutex: {}", "db mutex poisoned: {}").
  Result<Guard> lock() const;

  // Closes the way in for good, at the end of a shutdown that leaves work behind: every later lock()
  // fails with "the application is shutting down", so what was left behind writes nothing. `last`
  // runs under the lock first, when the lock comes free before `deadline`; answers whether it ran.
  bool seal(const std::function<void(Conn&)>& last, util::runtime::Deadline deadline) const;

  // Runs f(Conn&) under the lock; f returns a Result. A poisoned lock gives "db mutex: {cause}".
  template <typename F>
  std::invoke_result_t<F, Conn&> with(F&& f) const {
    auto guard = lock();
    if (!guard) return err("db mutex: " + guard.error());
    return std::forward<F>(f)(guard->conn());
  }

 private:
  struct Shared {
    explicit Shared(Conn c) : conn(std::move(c)) {}
    std::timed_mutex mutex;
    Conn conn;
    bool poisoned = false;
    std::atomic<bool> sealed{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace talvora_offline_lib::db
