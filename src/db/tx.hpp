#pragma once
// RAII transactions. The outermost Tx on a connection is a real transaction; a Tx opened while
// another is open is a savepoint inside it. A Tx that is not committed rolls back when it goes away.
//
//   auto tx = TRY_CTX(db::Tx::begin(conn), "begin");
//   TRY(write_segments(conn, job_id, segments));
//   TRY_CTX(tx.commit(), "commit");
#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// How the outermost transaction starts: deferred takes locks on first use; immediate takes the
// write lock at once, so a competing writer makes it fail before anything is changed.
enum class TxKind { deferred, immediate };

class Tx {
 public:
  static Result<Tx> begin(Conn& conn, TxKind kind = TxKind::deferred);

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Status commit();
  // Undoes everything since begin. Also what the destructor does for an uncommitted Tx.
  Status rollback();

  Conn& conn() const { return *conn_; }
  bool is_savepoint() const { return depth_ > 1; }

 private:
  Tx(Conn& conn, int depth) : conn_(&conn), depth_(depth) {}
  void finish();

  Conn* conn_ = nullptr;
  int depth_ = 0;  // 1 for the outermost transaction
  bool open_ = false;
};

}  // namespace talvora_offline_lib::db
