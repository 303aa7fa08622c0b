#include "db/tx.hpp"

#include <fmt/format.h>

#include "db/conn_impl.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::db {

namespace {
std::string savepoint_name(int depth) { return fmt::format("tx_{}", depth); }
}  // namespace

Result<Tx> Tx::begin(Conn& conn, TxKind kind) {
  auto& impl = *conn.impl_;
  const int depth = impl.tx_depth + 1;
  if (depth == 1) {
    TRY(conn.exec_batch(kind == TxKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  } else {
    TRY(conn.exec_batch("SAVEPOINT " + savepoint_name(depth)));
  }
  impl.tx_depth = depth;
  Tx tx(conn, depth);
  tx.open_ = true;
  return tx;
}

Tx::Tx(Tx&& other) noexcept : conn_(other.conn_), depth_(other.depth_), open_(other.open_) { other.open_ = false; }

Tx::~Tx() {
  if (!open_) return;
  auto st = rollback();
  if (!st) TLOG_ERROR(kLogTarget, "transaction rollback failed", {"error", st.error()});
}

void Tx::finish() {
  open_ = false;
  conn_->impl_->tx_depth = depth_ - 1;
}

Status Tx::commit() {
  if (!open_) return err("transaction is not open");
  if (depth_ == 1) {
    // A failed COMMIT (a busy lock, for example) leaves the transaction open; the Tx stays open so
    // that dropping it rolls back.
    TRY(conn_->exec_batch("COMMIT"));
  } else {
    TRY(conn_->exec_batch("RELEASE " + savepoint_name(depth_)));
  }
  finish();
  return {};
}

Status Tx::rollback() {
  if (!open_) return err("transaction is not open");
  finish();
  // Some errors (a full disk, an I/O error) make SQLite roll the whole transaction back by itself;
  // then there is nothing left to undo.
  if (conn_->autocommit()) return {};
  if (depth_ == 1) return conn_->exec_batch("ROLLBACK");
  const auto name = savepoint_name(depth_);
  return conn_->exec_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name));
}

}  // namespace talvora_offline_lib::db
