#pragma once
// Internals of Conn shared by the files of this module; not part of its interface.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/conn.hpp"

namespace talvora_offline_lib::db {

namespace detail {
struct StmtSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

struct Conn::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  sqlite3* db = nullptr;
  std::filesystem::path path;
  std::unordered_map<std::string, std::unique_ptr<detail::StmtSlot>, detail::StringHash, std::equal_to<>> cache;
  int tx_depth = 0;  // open Tx objects; the outermost is a transaction, the others savepoints
  std::uint64_t serial = 0;  // unique among the connections this process opened
  std::atomic<int> waiting{0};  // threads waiting for the DbState lock around this connection
};

}  // namespace talvora_offline_lib::db
